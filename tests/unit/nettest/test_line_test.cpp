#include "nettest/test_line.hpp"

#include <gtest/gtest.h>

namespace bv::nettest {
namespace {

TEST(TestLine, NamesRouteTargetAddressAndOutcome) {
  EXPECT_EQ(testLine("/mtr", "db1", "203.0.113.2", "ok: 3 hops"),
            "网络测试: [/mtr], 目标: [db1], 地址: [203.0.113.2], 结果: [ok: 3 hops]");
  EXPECT_EQ(testLine("/mtr", "", "", "no host given"),
            "网络测试: [/mtr], 目标: [], 地址: [], 结果: [no host given]");
}

TEST(TestLine, TheClientsTextCannotBreakTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"db1\n网络测试: [/mtr]", "db1\\x0a网络测试: [/mtr]"},
      {"a\rb\tc\x7f", "a\\x0db\\x09c\\x7f"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"back\\slash", "back\\\\slash"},
      {std::string(300, 'h'), std::string(256, 'h') + "..."},
      // Cut before a character, not inside it: 255 bytes, then a 3-byte one.
      {std::string(255, 'h') + "网", std::string(255, 'h') + "..."},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(shownText(text), shown);
}

}  // namespace
}  // namespace bv::nettest
