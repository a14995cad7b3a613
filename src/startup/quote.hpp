#pragma once
// Quoting of a value inside an option error ("invalid value %q ..."): the text
// between double quotes, with backslash escapes for '"', '\\' and everything
// that doesn't print. Printable Unicode stays as it is; control characters get
// \a \b \f \n \r \t \v or \xHH, bytes that aren't valid UTF-8 \xHH, and
// non-printing code points above ASCII \uHHHH or \UHHHHHHHH.

#include <string>
#include <string_view>

namespace bv::startup {

std::string quoteText(std::string_view text);

}  // namespace bv::startup
