/*
 * Checks how the CPU lines of stat become a CpuSample and how two samples become usage fractions.
 * Parsing tests pass literal text through parse; usage tests parse two such texts and give them to
 * computeCpuUsage, earlier sample first. The last two tests read a stat file under a temporary
 * process root. Counters in the texts are ticks, 100 to the second, and the samples hold seconds.
 */
#include "sysreadings/proc/cpu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sysreadings/text/line_reader.hpp"
#include "unit/sysreadings/proc/proc_root.hpp"

namespace bv::sys {
namespace {

// A last line without a line feed is not parsed, so the texts end in one unless a case is about
// its absence.
CpuSample parse(const std::string& text) { return parseCpuTimes(splitLines(text)); }

std::vector<std::string> namesOf(const CpuSample& sample) {
  std::vector<std::string> names;
  for (const auto& times : sample) names.push_back(times.name);
  return names;
}

// The values differ from field to field, so a swapped pair would show. The first line is skipped,
// and the eleventh number, 1100, has no field to go to.
TEST(ParseCpuTimes, ConvertsTicksToSecondsFieldByField) {
  CpuSample sample = parse(
      "cpu  9 9 9 9 9 9 9 9 9 9\n"
      "cpu0 100 200 300 400 500 600 700 800 900 1000 1100\n");
  ASSERT_EQ(sample.size(), 1u);
  const CpuTimes& t = sample[0];
  EXPECT_EQ(t.name, "cpu0");
  EXPECT_EQ(t.user, 1.0);
  EXPECT_EQ(t.nice, 2.0);
  EXPECT_EQ(t.system, 3.0);
  EXPECT_EQ(t.idle, 4.0);
  EXPECT_EQ(t.iowait, 5.0);
  EXPECT_EQ(t.irq, 6.0);
  EXPECT_EQ(t.softirq, 7.0);
  EXPECT_EQ(t.steal, 8.0);
  EXPECT_EQ(t.guest, 9.0);
  EXPECT_EQ(t.guest_nice, 10.0);
}

// Seven times are the least a line may have; steal, guest and guest_nice may be missing. The exact
// comparison holds because 7 / 100 rounds to the same double as the literal 0.07.
TEST(ParseCpuTimes, SevenTimesLeaveTheOptionalOnesAtZero) {
  CpuSample sample = parse("cpu 0 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7\n");
  ASSERT_EQ(sample.size(), 1u);
  EXPECT_EQ(sample[0].softirq, 0.07);
  EXPECT_EQ(sample[0].steal, 0);
  EXPECT_EQ(sample[0].guest, 0);
  EXPECT_EQ(sample[0].guest_nice, 0);
}

// A malformed CPU line is dropped and reading goes on, but a line of another kind ends it. With
// intr between cpu0 and cpu1, cpu1 is not reached. A dropped cpu0 moves cpu1 to position 0, so a
// position is not a CPU number.
TEST(ParseCpuTimes, SelectsLines) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"first line skipped whatever it holds",
       "cpuX 1 1 1 1 1 1 1\ncpu0 1 1 1 1 1 1 1\ncpu1 1 1 1 1 1 1 1\n", {"cpu0", "cpu1"}},
      {"lines follow the file, not the CPU numbers",
       "cpu 1 1 1 1 1 1 1\ncpu0 1 1 1 1 1 1 1\ncpu1 1 1 1 1 1 1 1\ncpu3 1 1 1 1 1 1 1\n",
       {"cpu0", "cpu1", "cpu3"}},
      {"taking stops at the first other line",
       "cpu 1 1 1 1 1 1 1\ncpu0 1 1 1 1 1 1 1\nintr 5\ncpu1 1 1 1 1 1 1 1\n", {"cpu0"}},
      {"non-numeric line left out, later lines move up",
       "cpu 1 1 1 1 1 1 1\ncpu0 1 1 x 1 1 1 1\ncpu1 1 1 1 1 1 1 1\n", {"cpu1"}},
      {"bad optional time leaves the line out",
       "cpu 1 1 1 1 1 1 1\ncpu0 1 1 1 1 1 1 1 1 1 -\ncpu1 1 1 1 1 1 1 1\n", {"cpu1"}},
      {"fields past the tenth are not read",
       "cpu 1 1 1 1 1 1 1\ncpu0 1 1 1 1 1 1 1 1 1 1 junk\n", {"cpu0"}},
      {"line with six times left out",
       "cpu 1 1 1 1 1 1 1\ncpu0 1 1 1 1 1 1\ncpu1 1 1 1 1 1 1 1\n", {"cpu1"}},
      {"bare name left out", "cpu 1 1 1 1 1 1 1\ncpu0\ncpu1 1 1 1 1 1 1 1\n", {"cpu1"}},
      {"only the all-CPU line", "cpu 1 1 1 1 1 1 1\n", {}},
      {"no lines", "", {}},
      {"final line without line feed is not a line", "cpu 1 1 1 1 1 1 1\ncpu0 1 1 1 1 1 1 1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(namesOf(parse(c.text)), c.names) << c.what;
}

// cpu0 was busy for all of its 0.5 s and cpu1 idle for all of its 1.5 s. Weighing by time gives
// 0.5 / 2.0 = 0.25, where a plain mean of 1 and 0 would give 0.5.
TEST(ComputeCpuUsage, MultiWeighsEachCpuByTheTimeThatPassed) {
  CpuSample first = parse(
      "cpu 0 0 0 0 0 0 0\n"
      "cpu0 0 0 0 0 0 0 0 0 0 0\n"
      "cpu1 0 0 0 0 0 0 0 0 0 0\n");
  CpuSample second = parse(
      "cpu 50 0 0 150 0 0 0\n"
      "cpu0 50 0 0 0 0 0 0 0 0 0\n"
      "cpu1 0 0 0 150 0 0 0 0 0 0\n");
  CpuUsage usage = computeCpuUsage(first, second);
  EXPECT_EQ(usage.single, (std::vector<double>{1, 0}));
  EXPECT_EQ(usage.multi, 0.25);
}

// Five counters move by 1 s each, idle among them, so usage is 1 - 1/5 = 0.8. Adding the 10 s of
// guest times to the total would count them twice and give 14/15.
TEST(ComputeCpuUsage, OnlyIdleCountsAsIdle) {
  // iowait, irq, softirq and steal are busy; guest time is already in user.
  CpuSample first = parse("cpu\ncpu0 0 0 0 0 0 0 0 0 0 0\n");
  CpuSample second = parse("cpu\ncpu0 0 0 0 100 100 100 100 100 500 500\n");
  CpuUsage usage = computeCpuUsage(first, second);
  EXPECT_EQ(usage.single, (std::vector<double>{0.8}));
  EXPECT_EQ(usage.multi, 0.8);
}

// No time passed, so the fraction is 0 / 0. The CPU keeps its element, and isnan is needed because
// NaN does not equal itself.
TEST(ComputeCpuUsage, UnmovedCountersGiveNaN) {
  CpuSample same = parse("cpu\ncpu0 10 0 10 10 0 0 0\n");
  CpuUsage usage = computeCpuUsage(same, same);
  ASSERT_EQ(usage.single.size(), 1u);
  EXPECT_TRUE(std::isnan(usage.single[0]));
  EXPECT_TRUE(std::isnan(usage.multi));
}

TEST(ComputeCpuUsage, CountersGoingBackAreNotClamped) {
  CpuSample first = parse("cpu\ncpu0 100 0 0 100 0 0 0\n");
  CpuSample second = parse("cpu\ncpu0 0 0 0 200 0 0 0\n");
  // dIdle 1 s, dTotal 0 s: a non-zero over zero.
  EXPECT_EQ(computeCpuUsage(first, second).single, (std::vector<double>{-INFINITY}));
  // dIdle 1 s, dTotal -1 s.
  CpuSample third = parse("cpu\ncpu0 200 0 0 100 0 0 0\n");
  // User time falls by 2 s while idle grows by 1 s, so the result is 1 - 1/(-1) = 2.
  EXPECT_EQ(computeCpuUsage(third, second).multi, 2.0);
}

// Samples are matched by position, and the surplus CPU is left out of multi too. Counting cpu1's
// idle second in the first comparison would give 1/3 instead of 0.5.
TEST(ComputeCpuUsage, PairsOnlyPositionsPresentInBothSamples) {
  CpuSample one = parse("cpu\ncpu0 0 0 0 0 0 0 0\n");
  CpuSample two = parse("cpu\ncpu0 100 0 0 100 0 0 0\ncpu1 0 0 0 100 0 0 0\n");

  CpuUsage moreInSecond = computeCpuUsage(one, two);
  EXPECT_EQ(moreInSecond.single, (std::vector<double>{0.5}));
  EXPECT_EQ(moreInSecond.multi, 0.5);

  CpuUsage fewerInSecond = computeCpuUsage(two, one);
  ASSERT_EQ(fewerInSecond.single.size(), 1u);
  EXPECT_EQ(fewerInSecond.single[0], 0.5);  // -1 idle over -2 total
  EXPECT_EQ(fewerInSecond.multi, 0.5);
}

// Without a pair both sums stay 0, so multi is 0 / 0 and cannot be mistaken for an idle machine.
TEST(ComputeCpuUsage, EmptyFirstSampleGivesNoElementsAndNaN) {
  CpuUsage usage = computeCpuUsage({}, parse("cpu\ncpu0 1 1 1 1 1 1 1\n"));
  EXPECT_TRUE(usage.single.empty());
  EXPECT_TRUE(std::isnan(usage.multi));
}

TEST(ReadCpuTimes, ReadsStatUnderTheProcessRoot) {
  testing::ProcRoot root;
  root.write("stat", "cpu 1 1 1 1 1 1 1\ncpu0 250 0 0 0 0 0 0\nintr 1\n");
  CpuSample sample = ReadCpuTimes();
  ASSERT_EQ(sample.size(), 1u);
  EXPECT_EQ(sample[0].name, "cpu0");
  EXPECT_EQ(sample[0].user, 2.5);
}

// The sample carries no error, so a caller sees a missing file just as an empty list.
TEST(ReadCpuTimes, MissingStatGivesAnEmptySample) {
  testing::ProcRoot root;
  EXPECT_TRUE(ReadCpuTimes().empty());
}

}  // namespace
}  // namespace bv::sys
