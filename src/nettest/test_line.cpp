/*
 * Builds the one-line record of a network test from its route, host, address and outcome, passing
 * the host and the outcome through the escaping and cutting of shownText while route and address
 * go in as given.
 */
#include "nettest/test_line.hpp"

#include "common/output.hpp"

namespace bv::nettest {

std::string shownText(std::string_view text) {
  constexpr std::size_t kShownBytes = 256;
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t keep = text.size();
  if (keep > kShownBytes) {
    // A three-byte character at bytes 255 to 257 would be split at 256, so keep moves back to 255
    // and the whole character is dropped. The limit counts bytes before escaping, so the text
    // shown can be longer.
    keep = kShownBytes;  // not inside a UTF-8 sequence
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string shown;
  for (std::size_t i = 0; i < keep; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      shown += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      // A line feed becomes \x0a. Doubling real backslashes keeps that apart from a client who
      // typed those four characters.
      shown.append("\\x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xF]);
    } else {
      shown += static_cast<char>(byte);
    }
  }
  if (keep < text.size()) shown += "...";
  return shown;
}

std::string testLine(std::string_view route, std::string_view host, std::string_view address,
                     std::string_view outcome) {
  std::string line = "网络测试: [";
  line.append(route).append("], 目标: [").append(shownText(host));
  line.append("], 地址: [").append(address).append("], 结果: [").append(shownText(outcome));
  line.append("]");
  return line;
}

void writeTestLine(std::string_view route, std::string_view host, std::string_view address,
                   std::string_view outcome) {
  diagnosticLine(testLine(route, host, address, outcome));
}

}  // namespace bv::nettest
