/*
 * Decodes escaped mount points in one left-to-right pass. decodeQuotedBody looks at each byte: a
 * backslash goes to decodeEscape, which appends the decoded bytes and returns the index to go on
 * from, while other text is copied one UTF-8 sequence at a time. The first raw quote or bad escape
 * discards the whole output, and decodeMountPoint then falls back to the text it was given.
 */
#include "sysreadings/disks/mount_escape.hpp"

#include <cstdint>

namespace bv::sys {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Returns -1 for a non-digit, which hexDigits detects by its sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `count` hex digits at text[at...].
std::optional<std::uint32_t> hexDigits(std::string_view text, size_t at, size_t count) {
  // The subtraction can't wrap: decodeEscape has checked that the letter after the backslash
  // exists, so at is no greater than the size.
  if (text.size() - at < count) return std::nullopt;
  std::uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    int digit = hexValue(text[at + i]);
    if (digit < 0) return std::nullopt;
    // Eight digits, the largest count asked for, exactly fill the 32 bits.
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

std::optional<std::uint32_t> octalDigits(std::string_view text, size_t at) {
  if (text.size() - at < 3) return std::nullopt;
  std::uint32_t value = 0;
  for (size_t i = 0; i < 3; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '7') return std::nullopt;
    // Three digits can reach 0777 = 511, more than a byte holds, so the caller checks the upper
    // limit.
    value = value * 8 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// Expects a scalar value, which decodeEscape checks first. U+20AC takes the three-byte branch:
// 0xE0|0x2, 0x80|0x02, 0x80|0x2C, giving E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
  auto byte = [&out](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | (cp >> 6));
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | (cp >> 12));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | (cp >> 18));
    byte(0x80 | ((cp >> 12) & 0x3F));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
}

// The gap D800 to DFFF holds the surrogates, which have no valid UTF-8 form.
bool isScalarValue(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Length of the valid UTF-8 sequence starting at text[at], or 0 if none.
size_t utf8SequenceLength(std::string_view text, size_t at) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  auto cont = [&](size_t i, unsigned lo, unsigned hi) {
    // The bounds test must come first, since a sequence may be cut off by the end of the text.
    return at + i < text.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned lead = b(0);
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
    // surrogate.
    unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

char simpleEscape(char letter) {
  switch (letter) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '\\': return '\\';
    case '"': return '"';
    default: return '\0';
  }
}

// Decodes the escape whose backslash is at text[at]; returns the index after
// it, or nothing for a bad escape.
std::optional<size_t> decodeEscape(std::string_view text, size_t at, std::string& out) {
  if (at + 1 >= text.size()) return std::nullopt;
  const char letter = text[at + 1];
  if (char plain = simpleEscape(letter); plain != '\0') {
    out.push_back(plain);
    return at + 2;
  }
  if (letter >= '0' && letter <= '7') {
    // For "\040" the value is 4 * 8 = 32, a blank, and reading resumes four characters after the
    // backslash.
    auto value = octalDigits(text, at + 1);
    if (!value || *value > 0377) return std::nullopt;
    out.push_back(static_cast<char>(*value));
    return at + 4;
  }
  if (letter == 'x') {
    auto value = hexDigits(text, at + 2, 2);
    if (!value) return std::nullopt;
    // The byte goes out unchecked, so escapes can build a multi-byte character piece by piece or
    // leave invalid UTF-8 in the result.
    out.push_back(static_cast<char>(*value));
    return at + 4;
  }
  if (letter == 'u' || letter == 'U') {
    const size_t count = letter == 'u' ? 4 : 8;
    auto value = hexDigits(text, at + 2, count);
    if (!value || !isScalarValue(*value)) return std::nullopt;
    appendUtf8(out, *value);
    return at + 2 + count;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decodeQuotedBody(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      auto next = decodeEscape(text, i, out);
      if (!next) return std::nullopt;
      i = *next;
      continue;
    }
    if (size_t length = utf8SequenceLength(text, i); length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // Advancing by a single byte gives one U+FFFD per bad byte and lets the next byte start a
      // valid sequence of its own.
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

std::string decodeMountPoint(std::string_view text) {
  auto decoded = decodeQuotedBody(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

}  // namespace bv::sys
