/*
 * Decides from a scalar's text which YAML type it has and, for numbers, which 32-bit integer it
 * gives, if any. Fixed words are matched first; then the first character selects the path: a dot
 * leads to the float check, a digit or sign to the number parser, and anything else is a string.
 * Numbers are tried as signed integer, unsigned integer and float in that order, and the first
 * reading that works wins.
 */
#include "startup/yaml_scalar.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "startup/integer_text.hpp"

namespace bv::startup::yaml {
namespace {

struct Word {
  std::string_view text;
  std::string_view tag;
};

// Matched exactly, letter case included, so "yEs" stays a string. The true words here must agree
// with the list in boolTrue.
constexpr Word kWords[] = {
    {"y", "!!bool"},     {"Y", "!!bool"},      {"yes", "!!bool"},    {"Yes", "!!bool"},
    {"YES", "!!bool"},   {"true", "!!bool"},   {"True", "!!bool"},   {"TRUE", "!!bool"},
    {"on", "!!bool"},    {"On", "!!bool"},     {"ON", "!!bool"},     {"n", "!!bool"},
    {"N", "!!bool"},     {"no", "!!bool"},     {"No", "!!bool"},     {"NO", "!!bool"},
    {"false", "!!bool"}, {"False", "!!bool"},  {"FALSE", "!!bool"},  {"off", "!!bool"},
    {"Off", "!!bool"},   {"OFF", "!!bool"},    {"", "!!null"},       {"~", "!!null"},
    {"null", "!!null"},  {"Null", "!!null"},   {"NULL", "!!null"},   {".nan", "!!float"},
    {".NaN", "!!float"}, {".NAN", "!!float"},  {".inf", "!!float"},  {".Inf", "!!float"},
    {".INF", "!!float"}, {"+.inf", "!!float"}, {"+.Inf", "!!float"}, {"+.INF", "!!float"},
    {"-.inf", "!!float"}, {"-.Inf", "!!float"}, {"-.INF", "!!float"}, {"<<", "!!merge"},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t skipDigits(std::string_view text, std::size_t i) {
  while (i < text.size() && isDigit(text[i])) ++i;
  return i;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool looksLikeFloat(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i < text.size() && text[i] == '.') {
    std::size_t end = skipDigits(text, i + 1);
    if (end == i + 1) return false;
    i = end;
  } else {
    std::size_t end = skipDigits(text, i);
    if (end == i) return false;
    i = end;
    if (i < text.size() && text[i] == '.') i = skipDigits(text, i + 1);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t end = skipDigits(text, i);
    if (end == i) return false;
    i = end;
  }
  return i == text.size();
}

std::optional<double> parseFloat(std::string_view text) {
  // The shape check also keeps out words such as "inf", which from_chars would accept.
  if (!looksLikeFloat(text)) return std::nullopt;
  // from_chars takes no leading plus sign.
  if (text[0] == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond the range of double, such as "1e999", fails here and ends up as a string.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int32_t> fitInt32(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // Cutting before the range check lets 2147483647.9 through as 2147483647.
  double cut = std::trunc(value);
  if (cut < INT32_MIN || cut > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(cut);
}

ScalarMeaning resolveNumber(std::string_view text) {
  std::string plain;
  for (char c : text) {
    if (c != '_') plain.push_back(c);
  }
  // Examples: "1_000" gives the integer 1000, "010" is octal 8, "08" fails as octal and becomes
  // the float 8, and "2147483648" is an integer without a 32-bit value.
  if (auto value = parseSignedInteger(plain, 64); value.ok()) {
    std::optional<std::int32_t> fits;
    if (*value >= INT32_MIN && *value <= INT32_MAX) fits = static_cast<std::int32_t>(*value);
    return {"!!int", fits};
  }
  // Covers integers from 2^63 to 2^64 - 1; larger ones fall through to float.
  if (parseUnsignedInteger(plain, UINT64_MAX).ok()) return {"!!int", std::nullopt};
  if (auto value = parseFloat(plain)) return {"!!float", fitInt32(*value)};
  return {"!!str", std::nullopt};
}

}  // namespace

ScalarMeaning resolveScalar(std::string_view text, bool typedByText) {
  if (!typedByText) return {"!!str", std::nullopt};
  for (const Word& word : kWords) {
    if (word.text == text) return {word.tag, std::nullopt};
  }
  // The empty text was matched in the word table, so a first character exists. Underscores are not
  // dropped on this path: ".5_0" is a string, while "0.5_0" is a float.
  if (text[0] == '.') {
    if (auto value = parseFloat(text)) return {"!!float", fitInt32(*value)};
    return {"!!str", std::nullopt};
  }
  if (isDigit(text[0]) || text[0] == '+' || text[0] == '-') return resolveNumber(text);
  return {"!!str", std::nullopt};
}

// False for any text outside the list, not just for the false words, so the answer means something
// only for a text already resolved as a bool.
bool boolTrue(std::string_view text) {
  for (std::string_view word :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (text == word) return true;
  }
  return false;
}

}  // namespace bv::startup::yaml
