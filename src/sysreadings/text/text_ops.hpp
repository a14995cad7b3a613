#pragma once
// Small text helpers shared by the host record's readers.

#include <string>
#include <string_view>
#include <vector>

namespace bv::sys {

// ASCII letters lower-cased; every other byte kept.
std::string asciiLower(std::string_view text);

// Pieces between every occurrence of `separator`; "" gives one empty piece.
std::vector<std::string_view> splitAll(std::string_view text, char separator);

// The lines joined with nothing between them, lower-cased.
std::string joinLower(const std::vector<std::string>& lines);

}  // namespace bv::sys
