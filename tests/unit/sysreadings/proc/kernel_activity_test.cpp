/*
 * Checks the reading of four kernel activity counters from stat, and the combined reading that
 * returns them along with the CPU times. The parser is tested on literal text, where a missing or
 * malformed counter is an error. ReadStatFile is tested under a temporary process root, where its
 * two halves succeed or fail separately.
 */
#include "sysreadings/proc/kernel_activity.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sysreadings/text/line_reader.hpp"
#include "unit/sysreadings/proc/proc_root.hpp"

namespace bv::sys {
namespace {

const std::string kStat =
    "cpu  100 0 50 400 0 0 0 0 0 0\n"
    "cpu0 100 0 50 400 0 0 0 0 0 0\n"
    "intr 546687 0 0 0\n"
    "ctxt 763713\n"
    "btime 1797547649\n"
    "processes 17689\n"
    "procs_running 3\n"
    "procs_blocked 1\n"
    "softirq 1 2 3\n";

// All four counters are required, and lines are found by their whole first field. For a repeated
// name the first line counts: "ctxt 1 9" followed by "ctxt 5" gives 1.
TEST(ParseKernelActivity, TheFourCountersOrAnError) {
  struct Case {
    const char* what;
    std::string text;
    KernelActivity activity;
    std::string error;  // "": parsed
  };
  // Error cases leave activity empty because it is not compared. Empty text lacks all four lines,
  // and the message names ctxt, the first one looked for.
  const Case cases[] = {
      {"as the kernel writes it", kStat, {763713, 17689, 3, 1}, ""},
      {"the first of a name counts; trailing fields ignored",
       "ctxt 1 9\nprocesses 2\nprocs_running 3\nprocs_blocked 4\nctxt 5\n",
       {1, 2, 3, 4},
       ""},
      {"cut before procs_blocked",
       "ctxt 1\nprocesses 2\nprocs_running 3\n",
       {},
       "no \"procs_blocked\" line in stat"},
      {"empty", "", {}, "no \"ctxt\" line in stat"},
      {"a name without its value",
       "ctxt\nprocesses 2\nprocs_running 3\nprocs_blocked 4\n",
       {},
       R"(parsing "": invalid syntax)"},
      {"not a number",
       "ctxt 1\nprocesses -2\nprocs_running 3\nprocs_blocked 4\n",
       {},
       R"(parsing "-2": invalid syntax)"},
      {"a prefix is not the name",
       "ctxt 1\nprocesses 2\nprocs_running 3\nprocs_blocked2 4\n",
       {},
       "no \"procs_blocked\" line in stat"},
  };
  for (const auto& c : cases) {
    auto activity = parseKernelActivity(splitLines(c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(activity.ok()) << c.what;
      EXPECT_EQ(activity.error().message, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(activity.ok()) << c.what << ": " << activity.error().message;
    EXPECT_EQ(activity->contextSwitches, c.activity.contextSwitches) << c.what;
    EXPECT_EQ(activity->forks, c.activity.forks) << c.what;
    EXPECT_EQ(activity->procsRunning, c.activity.procsRunning) << c.what;
    EXPECT_EQ(activity->procsBlocked, c.activity.procsBlocked) << c.what;
  }
}

TEST(ReadStatFile, CpuTimesAndActivityFromOneReading) {
  testing::ProcRoot root;
  StatFile missing = ReadStatFile();
  // A missing file leaves the CPU list empty without a reason; the cause is found in activity.
  EXPECT_TRUE(missing.cpu.empty());
  ASSERT_FALSE(missing.activity.ok());
  EXPECT_EQ(missing.activity.error().message,
            "open " + root.dir() + "/stat: no such file or directory");

  root.write("stat", kStat);
  StatFile read = ReadStatFile();
  // kStat has two CPU lines, but the first, which sums all CPUs, is skipped.
  ASSERT_EQ(read.cpu.size(), 1u);
  EXPECT_EQ(read.cpu[0].name, "cpu0");
  ASSERT_TRUE(read.activity.ok()) << read.activity.error().message;
  EXPECT_EQ(read.activity->contextSwitches, 763713u);

  // A kernel's file without the activity lines still gives the CPU times.
  root.write("stat", "cpu  1 0 1 4 0 0 0\ncpu0 1 0 1 4 0 0 0\n");
  // The missing counters must not cost the caller the CPU times, so the error stays in activity
  // alone.
  StatFile cpuOnly = ReadStatFile();
  EXPECT_EQ(cpuOnly.cpu.size(), 1u);
  EXPECT_FALSE(cpuOnly.activity.ok());
}

}  // namespace
}  // namespace bv::sys
