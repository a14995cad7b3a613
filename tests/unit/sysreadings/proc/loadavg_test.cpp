/*
 * Checks that the three load averages are read from the first line of loadavg, and that anything
 * less is an error. The parser is tested on literal text, the reader under a temporary process
 * root.
 */
#include "sysreadings/proc/loadavg.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/sysreadings/proc/proc_root.hpp"

namespace bv::sys {
namespace {

// Fields must come from one line: in the case cut at the line feed, 0.98 on the next line is not
// taken as the third value. "inf" is tested because common number parsers accept it.
TEST(ParseLoadAverage, TheFirstThreeFieldsOrAnError) {
  struct Case {
    const char* what;
    std::string text;
    LoadAverage load;
    std::string error;  // "": parsed
  };
  const Case cases[] = {
      {"as the kernel writes it", "2.34 1.64 0.98 3/141 17685\n", {2.34, 1.64, 0.98}, ""},
      {"no line feed", "0.00 0.01 12.50", {0, 0.01, 12.5}, ""},
      {"only the first line counts", "1 2 3\n4 5 6\n", {1, 2, 3}, ""},
      {"cut short", "2.34 1.64", {}, "malformed loadavg: \"2.34 1.64\""},
      {"cut at the line feed", "2.34 1.64\n0.98\n", {}, "malformed loadavg: \"2.34 1.64\""},
      {"empty", "", {}, "malformed loadavg: \"\""},
      {"not a number", "2.34 x 0.98 3/141 17685\n", {}, R"(parsing "x": invalid syntax)"},
      {"no infinities", "inf 1 1\n", {}, R"(parsing "inf": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto load = parseLoadAverage(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(load.ok()) << c.what;
      EXPECT_EQ(load.error().message, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(load.ok()) << c.what << ": " << load.error().message;
    EXPECT_EQ(load->one, c.load.one) << c.what;
    EXPECT_EQ(load->five, c.load.five) << c.what;
    EXPECT_EQ(load->fifteen, c.load.fifteen) << c.what;
  }
}

TEST(ReadLoadAverage, UnderTheProcessRoot) {
  testing::ProcRoot root;
  EXPECT_EQ(ReadLoadAverage().error().message,
            "open " + root.dir() + "/loadavg: no such file or directory");
  root.write("loadavg", "0.50 0.25 0.125 1/100 42\n");
  auto load = ReadLoadAverage();
  ASSERT_TRUE(load.ok()) << load.error().message;
  // 0.125 has an exact binary form, so an exact comparison is sound.
  EXPECT_EQ(load->fifteen, 0.125);
}

}  // namespace
}  // namespace bv::sys
