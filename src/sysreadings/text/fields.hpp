#pragma once
// Tokenising for kernel text files. White space is the ASCII set: space,
// tab, line feed, vertical tab, form feed and carriage return. The views
// returned point into the text passed in.

#include <string_view>
#include <vector>

namespace bv::sys {

// The text split at runs of white space; leading and trailing runs give no
// empty fields, so a blank text gives none.
std::vector<std::string_view> splitFields(std::string_view text);

// splitFields(text)[0] without splitting the rest; empty for a blank text.
std::string_view firstField(std::string_view text);

// The text without leading and trailing white space.
std::string_view trimSpace(std::string_view text);

}  // namespace bv::sys
