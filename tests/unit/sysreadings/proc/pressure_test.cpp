/*
 * Checks that pressure text yields the some and full totals, and that the reader gathers them for
 * cpu, memory and io. The parser is tested by a table in which a non-empty error marks an expected
 * failure. The reader test fills one process root step by step, so its steps depend on their
 * order.
 */
#include "sysreadings/proc/pressure.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/sysreadings/proc/proc_root.hpp"

namespace bv::sys {
namespace {

TEST(ParsePressure, TotalsOfSomeAndFullOrAnError) {
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t some;
    // nullopt means the line is absent, which differs from a total of 0.
    std::optional<std::uint64_t> full;
    std::string error;  // "": parsed
  };
  // A repeated some line is ignored, so 1 is expected and not 2. A missing full line is accepted,
  // but one that is present must parse: an empty total= is a syntax error, not an absent total.
  const Case cases[] = {
      {"both lines",
       "some avg10=7.94 avg60=18.48 avg300=12.99 total=71204942\n"
       "full avg10=0.00 avg60=0.00 avg300=0.00 total=3514746\n",
       71204942, 3514746, ""},
      {"cpu before 5.13: no full line", "some avg10=0.00 avg60=0.00 avg300=0.00 total=5\n", 5,
       std::nullopt, ""},
      {"the total anywhere on the line", "some total=9 avg10=0.00\n", 9, std::nullopt, ""},
      {"the first of a kind counts", "some total=1\nsome total=2\nfull total=3\n", 1, 3, ""},
      {"empty", "", 0, std::nullopt, "no \"some\" line in pressure/io"},
      {"only full", "full avg10=0.00 total=3\n", 0, std::nullopt,
       "no \"some\" line in pressure/io"},
      {"cut before the total", "some avg10=0.00 avg60=0.00\n", 0, std::nullopt,
       "no total in pressure/io line: \"some avg10=0.00 avg60=0.00\""},
      {"a total that is no number", "some total=12e3\n", 0, std::nullopt,
       R"(parsing "12e3": invalid syntax)"},
      {"a bad full line fails too", "some total=1\nfull total=\n", 0, std::nullopt,
       R"(parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto totals = parsePressure(c.text, "pressure/io");
    if (!c.error.empty()) {
      ASSERT_FALSE(totals.ok()) << c.what;
      EXPECT_EQ(totals.error().message, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(totals.ok()) << c.what << ": " << totals.error().message;
    EXPECT_EQ(totals->someMicros, c.some) << c.what;
    EXPECT_EQ(totals->fullMicros, c.full) << c.what;
  }
}

TEST(ReadPressure, NothingWhereTheKernelHasNoneElseAllThreeFiles) {
  testing::ProcRoot root;
  // With no pressure files at all the read succeeds and holds an empty optional.
  auto none = ReadPressure();
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  // Once some files exist, a missing one is an error rather than a partial reading.
  root.write("pressure/cpu", "some total=1\nfull total=0\n");
  root.write("pressure/memory", "some total=2\nfull total=3\n");
  auto partial = ReadPressure();
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message,
            "open " + root.dir() + "/pressure/io: no such file or directory");

  root.write("pressure/io", "some total=4\nfull total=5\n");
  auto all = ReadPressure();
  ASSERT_TRUE(all.ok()) << all.error().message;
  ASSERT_TRUE(all->has_value());
  // One star unwraps the Result, the other the optional, hence both assertions above.
  const Pressure& p = **all;
  EXPECT_EQ(p.cpu.someMicros, 1u);
  EXPECT_EQ(p.memory.someMicros, 2u);
  EXPECT_EQ(p.memory.fullMicros, std::optional<std::uint64_t>{3});
  EXPECT_EQ(p.io.someMicros, 4u);
  EXPECT_EQ(p.io.fullMicros, std::optional<std::uint64_t>{5});
}

}  // namespace
}  // namespace bv::sys
