/*
 * Turns a complete text into a number, or into an error that quotes it. Each parser checks how the
 * text begins, then leaves the conversion, the range check and the test for trailing characters to
 * convert.
 */
#include "sysreadings/text/numbers.hpp"

#include <charconv>
#include <string>
#include <system_error>

namespace bv::sys {
namespace {

Error parseError(std::string_view text, std::string_view reason) {
  std::string message = "parsing \"";
  message.append(text).append("\": ").append(reason);
  return Error{std::move(message)};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Runs from_chars over the whole text and insists all of it was used.
template <class T>
Result<T> convert(std::string_view text) {
  T value{};
  std::from_chars_result parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // On overflow from_chars still moves ptr past the whole number, so "99999999999999999999" gets
  // through to the range error below, while the same digits followed by "x" are invalid syntax.
  if (parsed.ec == std::errc::invalid_argument || parsed.ptr != text.data() + text.size()) {
    return parseError(text, "invalid syntax");
  }
  if (parsed.ec == std::errc::result_out_of_range) return parseError(text, "value out of range");
  return value;
}

}  // namespace

Result<std::uint64_t> parseUint64(std::string_view text) {
  if (text.empty() || !isDigit(text.front())) return parseError(text, "invalid syntax");
  return convert<std::uint64_t>(text);
}

Result<std::int64_t> parseInt64(std::string_view text) {
  // The sign is dropped only for this check; convert gets the full text, so the lowest int64 value
  // still parses. "+5" and "--5" are refused.
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !isDigit(digits.front())) return parseError(text, "invalid syntax");
  return convert<std::int64_t>(text);
}

Result<double> parseDouble(std::string_view text) {
  std::string_view body = text.starts_with('-') ? text.substr(1) : text;
  // Only decimal spellings: from_chars alone would also take "inf" and "nan".
  if (body.empty() || !(isDigit(body.front()) || body.front() == '.')) {
    return parseError(text, "invalid syntax");
  }
  // A lone "." passes the check above but is refused here; ".5" and "-1e3" are accepted.
  return convert<double>(text);
}

}  // namespace bv::sys
