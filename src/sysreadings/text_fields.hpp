#pragma once
// Splitting a line into fields at runs of white space (blank, tab, line feed,
// vertical tab, form feed, carriage return). Leading and trailing white space
// yield no fields; the views point into the given text.

#include <string_view>
#include <vector>

namespace bv::sys {

std::vector<std::string_view> whiteSpaceFields(std::string_view text);

}  // namespace bv::sys
