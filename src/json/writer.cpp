/*
 * Turns a value tree into JSON text without blanks, appended to one string that the functions hand
 * along. writeTo() picks the case for a value's kind through ValueWriter, whose container cases
 * come back to writeTo() for their contents. Strings and member names go through writeString(),
 * which replaces invalid UTF-8 instead of failing. Doubles are first reduced to their shortest
 * digits, then laid out in plain or exponent form. NaN and the infinities throw UnsupportedValue,
 * and the string then still holds what was written before them.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace bv::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// Length of the valid UTF-8 sequence starting at text[at], 0 when the byte
// there does not begin one (stray continuation, overlong form, surrogate,
// above U+10FFFF, or cut short).
std::size_t validSequenceLength(std::string_view text, std::size_t at) {
  // Past the end this yields 0, which is no continuation byte, so a sequence cut short fails the
  // ordinary range checks.
  auto byteAt = [&](std::size_t i) -> unsigned char {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
  };
  unsigned char lead = byteAt(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return isContinuation(byteAt(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // The second byte's range rules out overlong forms (E0) and surrogates (ED).
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return isContinuation(byteAt(1), low, high) && isContinuation(byteAt(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    bool valid = isContinuation(byteAt(1), low, high) && isContinuation(byteAt(2)) &&
                 isContinuation(byteAt(3));
    return valid ? 4 : 0;
  }
  // Left over are 80 to C1 and F5 to FF: stray continuations, leads of overlong forms, and leads
  // beyond U+10FFFF.
  return 0;
}

// The escape for an ASCII byte, or an empty view when it is written as is.
std::string_view asciiEscape(unsigned char byte) {
  // Control bytes without a short form also get the empty view, so writeString() tests for them
  // separately. JSON would allow '<', '>' and '&' as they are; escaping them keeps HTML's markup
  // characters out of the text.
  switch (byte) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    default: return {};
  }
}

void appendControlEscape(std::string& out, unsigned char byte) {
  char escape[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
  out.append(escape, sizeof escape);
}

// Call it only where a valid multi-byte sequence starts: E2 80 then guarantees the third byte that
// is indexed here.
bool isLineOrParagraphSeparator(std::string_view text, std::size_t at) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  return text.substr(at, 2) == "\xE2\x80" && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9');
}

template <class Number>
void appendChars(std::string& out, Number number, auto... format) {
  // Long enough for any 64-bit integer, which takes at most 20 characters with its sign, so the
  // error code is not looked at.
  char buffer[32];
  std::to_chars_result done = std::to_chars(buffer, buffer + sizeof buffer, number, format...);
  out.append(buffer, done.ptr);
}

// The shortest round-trip form, as std::to_chars writes it in scientific
// notation ("-1.2345e+20"): sign, significant digits, decimal exponent.
struct ShortestDigits {
  bool negative = false;
  // Room to spare: the shortest form of a double has at most 17 significant digits.
  char digits[20] = {};
  std::size_t count = 0;
  int exponent = 0;
};

ShortestDigits shortestDigits(double number) {
  char buffer[32];
  std::to_chars_result done =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(done.ptr - buffer));
  ShortestDigits shortest;
  shortest.negative = text.front() == '-';
  std::size_t e = text.find('e');
  // Drops the sign and the point: "-1.2345e+20" leaves the digits 12345 and, below, the exponent
  // 20.
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') shortest.digits[shortest.count++] = c;
  }
  std::string_view exponent = text.substr(e + 1);
  // from_chars() accepts a minus sign but no plus sign.
  if (exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), shortest.exponent);
  return shortest;
}

// "1.5e-7", "1e+21": one digit, the rest after ".", the exponent's sign always.
void appendExponentForm(std::string& out, const ShortestDigits& shortest) {
  if (shortest.negative) out += '-';
  out += shortest.digits[0];
  if (shortest.count > 1) {
    out += '.';
    out.append(shortest.digits + 1, shortest.count - 1);
  }
  // The sign is written apart and the exponent as a bare integer, which drops the padding of
  // to_chars(): "1e-07" becomes "1e-7".
  out += shortest.exponent < 0 ? "e-" : "e+";
  appendChars(out, shortest.exponent < 0 ? -shortest.exponent : shortest.exponent);
}

// The shortest digits placed at their decimal position and padded with
// zeros: 2^65 is "36893488147419103000", not its exact integer value, which
// a fixed-format conversion would pick among texts of the same length.
void appendPlainForm(std::string& out, const ShortestDigits& shortest) {
  if (shortest.negative) out += '-';
  std::string_view digits(shortest.digits, shortest.count);
  if (shortest.exponent < 0) {
    out += "0.";
    // Digits 12 with exponent -4 get three zeros: 0.00012.
    out.append(static_cast<std::size_t>(-shortest.exponent - 1), '0');
    out.append(digits);
    return;
  }
  // Digits 12 with exponent 3 have four integer places and become 1200; 12345 with exponent 2 has
  // three and becomes 123.45.
  auto integerDigits = static_cast<std::size_t>(shortest.exponent) + 1;
  if (integerDigits >= digits.size()) {
    out.append(digits);
    out.append(integerDigits - digits.size(), '0');
    return;
  }
  out.append(digits.substr(0, integerDigits));
  out += '.';
  out.append(digits.substr(integerDigits));
}

void writeDouble(std::string& out, double number) {
  if (std::isnan(number)) throw UnsupportedValue("json: unsupported value: NaN");
  if (std::isinf(number)) {
    throw UnsupportedValue(number > 0 ? "json: unsupported value: +Inf"
                                      : "json: unsupported value: -Inf");
  }
  double magnitude = std::fabs(number);
  ShortestDigits shortest = shortestDigits(number);
  // Zero must not count as tiny, so it takes the plain form. The limits keep the exponent there
  // between -6 and 20, hence at most 21 integer digits. A whole double such as 1.0 comes out as
  // "1", which read() takes for an integer.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    appendExponentForm(out, shortest);
  } else {
    appendPlainForm(out, shortest);
  }
}

// `first` belongs to the caller's loop and is cleared here, so that a comma precedes each member
// but the first.
void writeMember(std::string& out, bool& first, const std::string& key, const Value& value) {
  if (!first) out += ',';
  first = false;
  writeString(out, key);
  out += ':';
  writeTo(out, value);
}

// std::visit needs a call that fits each kind in Value's variant, so a new kind needs its case
// here.
struct ValueWriter {
  std::string& out;

  void operator()(const Null&) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::int64_t i) const { appendChars(out, i); }
  void operator()(std::uint64_t u) const { appendChars(out, u); }
  void operator()(double d) const { writeDouble(out, d); }
  void operator()(const std::string& s) const { writeString(out, s); }

  void operator()(const Array& array) const {
    out += '[';
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i > 0) out += ',';
      writeTo(out, array[i]);
    }
    out += ']';
  }

  void operator()(const Object& object) const {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : object) writeMember(out, first, key, value);
    out += '}';
  }

  // Members go out in the order they were added, where an Object's follow the order of its keys.
  void operator()(const Record& record) const {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : record.members) writeMember(out, first, key, value);
    out += '}';
  }
};

}  // namespace

// The reserve only spares short answers some reallocations; longer text grows as usual. When a
// value throws, the partial text is lost with `out`.
std::string write(const Value& value) {
  std::string out;
  out.reserve(256);
  writeTo(out, value);
  return out;
}

void writeTo(std::string& out, const Value& value) { std::visit(ValueWriter{out}, value.data); }

void writeString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plainStart = 0;  // start of the run of bytes written unchanged
  std::size_t at = 0;
  while (at < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[at]);
    // 0 marks an invalid byte, 1 an ASCII byte, and more a whole sequence, which is kept or
    // escaped as one.
    std::size_t length = validSequenceLength(text, at);
    std::string_view escape = length == 1 ? asciiEscape(byte) : std::string_view{};
    bool plain = length > 1 ? !isLineOrParagraphSeparator(text, at)
                            : length == 1 && escape.empty() && byte >= 0x20;
    if (plain) {
      at += length;
      continue;
    }
    // Flushes the unchanged run before its replacement; runs are copied in one piece, not byte by
    // byte.
    out.append(text.substr(plainStart, at - plainStart));
    if (!escape.empty()) {
      out.append(escape);
    } else if (length == 1) {
      appendControlEscape(out, byte);
    } else if (length == 3) {
      out.append(text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
    } else {
      out.append("\\ufffd");
      // Moves on by one byte only, so each invalid byte gets its own replacement: a lone E2 80 at
      // the end gives two.
      length = 1;
    }
    at += length;
    plainStart = at;
  }
  out.append(text.substr(plainStart));
  out += '"';
}

}  // namespace bv::json
