#pragma once
// Reads a text file as lines. The file is cut after every line feed; the line
// feed is not part of the line and carriage returns stay. Text after the last
// line feed is not returned. A read error after the open ends the reading
// quietly with the lines so far; the only reported failure is the open
// ("open <path>: <reason>").

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace bv::sys {

Result<std::vector<std::string>> readLines(const std::string& path);

// The same cutting rules over text already in memory.
std::vector<std::string> splitLines(std::string_view text);

// Whole file, at most `limit` bytes; errors name the operation and path.
Result<std::string> readFile(const std::string& path, size_t limit = 16 * 1024 * 1024);

// A path exists when a file-status query on it succeeds.
bool pathExists(const std::string& path);

}  // namespace bv::sys
