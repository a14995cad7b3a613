#include "sysreadings/text/fields.hpp"

namespace bv::sys {
namespace {

// A test per character: the readers split every line of every kernel file,
// and a set search (one memchr per character) showed in the profiles.
constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  fields.reserve(16);  // one allocation for the lines of the kernel's files
  const size_t size = text.size();
  size_t at = 0;
  for (;;) {
    while (at < size && isSpace(text[at])) ++at;
    if (at == size) return fields;
    const size_t start = at;
    while (at < size && !isSpace(text[at])) ++at;
    fields.push_back(text.substr(start, at - start));
  }
}

std::string_view firstField(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !isSpace(text[end])) ++end;
  return text.substr(start, end - start);
}

std::string_view trimSpace(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && isSpace(text[first])) ++first;
  while (last > first && isSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

}  // namespace bv::sys
