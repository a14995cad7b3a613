/*
 * Formats a fatal error and the calls that led to it as one text, leaving the writing to the
 * caller.
 */
#include "startup/panic.hpp"

namespace bv::startup {

std::string panicText(std::string_view message, std::initializer_list<std::string_view> calls) {
  std::string text = "panic: ";
  for (char c : message) {
    text.push_back(c);
    if (c == '\n') text.push_back('\t');
  }
  text.append("\n\n");
  for (std::string_view call : calls) text.append("at ").append(call).push_back('\n');
  return text;
}

}  // namespace bv::startup
