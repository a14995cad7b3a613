/*
 * Lower-cases by comparing byte values rather than asking the locale, so multi-byte UTF-8
 * characters pass unchanged, and cuts text into views.
 */
#include "sysreadings/text/text_ops.hpp"

namespace bv::sys {
std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::vector<std::string_view> splitAll(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  // What follows the last separator, even when empty: "a,,b," gives "a", "", "b" and "". The views
  // are valid only while the text behind them is.
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string joinLower(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) joined += line;
  return asciiLower(joined);
}

}  // namespace bv::sys
