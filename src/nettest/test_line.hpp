#pragma once
// The operator's line for each network test, beside the key check's:
// 网络测试: [/mtr], 目标: [db1], 地址: [203.0.113.2], 结果: [ok: 3 hops]
// The target is the client's text: control characters and backslashes in
// it are written as \xHH and \\, so that it cannot make a line of its own,
// and a long one is cut.

#include <string>
#include <string_view>

namespace bv::nettest {

// The line's text, without its line feed. `address` is empty when the test
// never got one.
std::string testLine(std::string_view route, std::string_view host, std::string_view address,
                     std::string_view outcome);

// Writes it to standard output as a diagnostic line.
void writeTestLine(std::string_view route, std::string_view host, std::string_view address,
                   std::string_view outcome);

// The client's text as the line shows it.
std::string shownText(std::string_view text);

}  // namespace bv::nettest
