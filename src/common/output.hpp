#pragma once
// Operator output. Every line goes out in a single write(2), so lines of
// concurrent requests never interleave inside one another.

#include <string>
#include <string_view>

namespace bv {

// Writes text to standard output with one write (retrying only short writes).
void writeStdout(std::string_view text);
// Same for standard error.
void writeStderr(std::string_view text);

// A diagnostic line: text plus a line feed, one write to standard output.
void diagnosticLine(std::string_view text);

// Access keys are never shown in clear: empty stays empty, anything else "***".
std::string_view maskKey(std::string_view key);

// Local "YYYY/MM/DD HH:MM:SS", the prefix of the agent's log lines.
std::string localTimestamp();

}  // namespace bv
