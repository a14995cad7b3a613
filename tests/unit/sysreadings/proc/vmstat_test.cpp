/*
 * Checks that four named counters are picked out of vmstat text as raw numbers, and that a missing
 * line, a malformed value or a missing file ends in an error. Table rows with a non-empty error
 * expect failure, and their counts are not compared.
 */
#include "sysreadings/proc/vmstat.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sysreadings/text/line_reader.hpp"
#include "unit/sysreadings/proc/proc_root.hpp"

namespace bv::sys {
namespace {

TEST(ParseVmstatCounts, TheFourCountersUnscaledOrAnError) {
  struct Case {
    const char* what;
    std::string text;
    VmstatCounts counts;
    std::string error;  // "": parsed
  };
  // Scaling by a 4096-byte page would overflow from 2^52 on, so the largest 64-bit value must come
  // back unchanged. In empty text all four lines are missing, and the error names pswpin.
  const Case cases[] = {
      {"among the others",
       "nr_free_pages 1\npgpgin 2\npswpin 3\npswpout 4\npgfault 5\npgmajfault 6\n",
       {3, 4, 5, 6},
       ""},
      {"beyond 2^52 (no scaling to wrap)",
       "pswpin 18446744073709551615\npswpout 0\npgfault 0\npgmajfault 0\n",
       {18446744073709551615u, 0, 0, 0},
       ""},
      {"cut before pgmajfault",
       "pswpin 3\npswpout 4\npgfault 5\n",
       {},
       "no \"pgmajfault\" line in vmstat"},
      {"empty", "", {}, "no \"pswpin\" line in vmstat"},
      {"not a number",
       "pswpin 3\npswpout 4x\npgfault 5\npgmajfault 6\n",
       {},
       R"(parsing "4x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto counts = parseVmstatCounts(splitLines(c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(counts.ok()) << c.what;
      EXPECT_EQ(counts.error().message, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(counts.ok()) << c.what << ": " << counts.error().message;
    EXPECT_EQ(counts->pswpin, c.counts.pswpin) << c.what;
    EXPECT_EQ(counts->pswpout, c.counts.pswpout) << c.what;
    EXPECT_EQ(counts->pgfault, c.counts.pgfault) << c.what;
    EXPECT_EQ(counts->pgmajfault, c.counts.pgmajfault) << c.what;
  }
}

TEST(ReadVmstatCounts, AMissingFileIsAnError) {
  testing::ProcRoot root;
  EXPECT_EQ(ReadVmstatCounts().error().message,
            "open " + root.dir() + "/vmstat: no such file or directory");
  // The same root now has the file, so the earlier failure must not be remembered.
  root.write("vmstat", "pswpin 1\npswpout 2\npgfault 3\npgmajfault 4\n");
  EXPECT_EQ(ReadVmstatCounts()->pgmajfault, 4u);
}

}  // namespace
}  // namespace bv::sys
