/*
 * Turns integer texts into 64-bit values, handing back an error for a wrong form or range. The
 * unsigned parser does the work: it picks the base from the prefix, accumulates digits with
 * overflow checks, and judges underscore placement in a second pass only if it met one. The signed
 * parser strips the sign, hands the magnitude over, then checks it against bounds that reach one
 * further on the negative side.
 */
#include "startup/integer_text.hpp"

namespace bv::startup {
namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigitOf(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
}

// Underscores only between digits, or between the base prefix and a digit.
bool underscoresPlacedWell(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  char last = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' &&
      (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
    i = 2;
    last = '0';
    hex = lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    if (isDigitOf(text[i], hex)) {
      last = '0';
    } else if (text[i] == '_') {
      // Rejects a leading or doubled underscore, as in "_1" and "1__0".
      if (last != '0') return false;
      last = '_';
    } else {
      if (last == '_') return false;
      last = '!';
    }
  }
  return last != '_';
}

struct Digits {
  unsigned base;
  std::string_view text;
};

// Needs a non-empty text. A prefix counts only with something after it: "0x" alone comes back as
// base 8 with the text "x" and fails as a digit, while "0" becomes base 8 with no digits left,
// which yields zero.
Digits splitPrefix(std::string_view text) {
  if (text[0] != '0') return {10, text};
  if (text.size() >= 3) {
    switch (lower(text[1])) {
      case 'b': return {2, text.substr(2)};
      case 'o': return {8, text.substr(2)};
      case 'x': return {16, text.substr(2)};
      default: break;
    }
  }
  return {8, text.substr(1)};
}

// -1 for a character that is no digit in any base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (lower(c) >= 'a' && lower(c) <= 'z') return lower(c) - 'a' + 10;
  return -1;
}

Error parseError() { return Error{std::string(kParseError)}; }
Error rangeError() { return Error{std::string(kRangeError)}; }

}  // namespace

Result<std::uint64_t> parseUnsignedInteger(std::string_view text, std::uint64_t max) {
  if (text.empty()) return parseError();
  const Digits digits = splitPrefix(text);
  // Smallest value whose product with the base no longer fits 64 bits; for base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff = UINT64_MAX / digits.base + 1;
  bool sawUnderscore = false;
  std::uint64_t value = 0;
  for (char c : digits.text) {
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    int digit = digitValue(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= digits.base) return parseError();
    // A range failure ends the scan at once, before later characters are judged.
    if (value >= cutoff) return rangeError();
    value *= digits.base;
    std::uint64_t next = value + static_cast<unsigned>(digit);
    // The addition can wrap even when the product fitted, and a wrapped sum is smaller than value.
    if (next < value || next > max) return rangeError();
    value = next;
  }
  if (sawUnderscore && !underscoresPlacedWell(text)) return parseError();
  return value;
}

Result<std::int64_t> parseSignedInteger(std::string_view text, int bits) {
  if (text.empty()) return parseError();
  bool negative = false;
  std::string_view magnitudeText = text;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    magnitudeText.remove_prefix(1);
  }
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // |minimum|
  // Shifting limit at 64 bits would push its single bit out, so that width is named directly.
  const std::uint64_t unsignedMax = bits == 64 ? UINT64_MAX : (limit << 1) - 1;
  auto magnitude = parseUnsignedInteger(magnitudeText, unsignedMax);
  if (!magnitude.ok()) return magnitude.error();
  // For 32 bits the limit is 2147483648: "-2147483648" passes, "2147483648" does not.
  if (negative ? *magnitude > limit : *magnitude >= limit) return rangeError();
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // -limit itself doesn't fit the positive side; go through limit - 1.
  return *magnitude == 0 ? 0 : -static_cast<std::int64_t>(*magnitude - 1) - 1;
}

}  // namespace bv::startup
