#pragma once
// Mount points in the kernel's tables carry escapes (a blank is "\040"). They
// are decoded as the body of a double-quoted string literal:
//   \NNN (octal, at most 377) and \xHH give that byte as it is;
//   \a \b \f \n \r \t \v \\ \" give the usual characters;
//   \uHHHH and \UHHHHHHHH give the UTF-8 form of a Unicode scalar value;
//   raw bytes that are not valid UTF-8 become U+FFFD.
// A raw double quote or a backslash that begins none of these escapes makes
// the decoding fail.

#include <optional>
#include <string>
#include <string_view>

namespace bv::sys {

// The decoded text, or nothing when the text is not a valid literal body.
std::optional<std::string> decodeQuotedBody(std::string_view text);

// The decoded mount point, or the text unchanged when it can't be decoded.
std::string decodeMountPoint(std::string_view text);

}  // namespace bv::sys
