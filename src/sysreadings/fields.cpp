/*
 * Splits and trims text at ASCII white space, returning views into the caller's text, which must
 * outlive them.
 */
#include "sysreadings/fields.hpp"

namespace bv::sys {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

}  // namespace

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = text.find_first_not_of(kSpace);
  while (start != std::string_view::npos) {
    size_t end = text.find_first_of(kSpace, start);
    // The last field may run to the end of the text; the next search then starts at size() and
    // ends the loop.
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(kSpace, end);
  }
  return fields;
}

std::string_view trimSpace(std::string_view text) {
  size_t first = text.find_first_not_of(kSpace);
  // Empty or all-blank text has no first character to count from.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace bv::sys
