/*
 * Checks where the boot time comes from. The two parsers are tested on lines alone: one takes the
 * btime line of stat, the other subtracts the uptime from a given time. ReadBootTime chooses
 * between them, using uptime for container guests and stat otherwise, so its tests plant both
 * files with differing values.
 */
#include "sysreadings/host/boot_time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/sysreadings/host/host_test_support.hpp"
#include "sysreadings/host/virtualization.hpp"

namespace bv::sys {
namespace {

using hosttest::FakeSystem;
using hosttest::FixtureRoots;

struct BootCase {
  std::vector<std::string> lines;
  std::uint64_t value;
  std::string error;  // empty: success
};

// Shared by the parser and the reading tests, which leave the lines empty. A failed ASSERT leaves
// only this helper, not the calling test.
void expectBootTime(const Result<std::uint64_t>& got, const BootCase& c) {
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.value);
  } else {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message, c.error);
  }
}

// The first line that begins with "btime" decides, so "btimes 7" counts but " btime 5" does not.
// That line must then have exactly two fields.
TEST(BootTime, FromTheBtimeLineOfStat) {
  const BootCase cases[] = {
      {{"cpu  1 2 3", "intr 5", "btime 1699990000", "processes 9"}, 1699990000, ""},
      {{"btime 5", "btime 6"}, 5, ""},
      {{"btimes 7"}, 7, ""},
      {{"cpu 1", " btime 5"}, 0, "could not find btime"},
      {{}, 0, "could not find btime"},
      {{"btime 1 2"}, 0, "wrong btime format"},
      {{"btime"}, 0, "wrong btime format"},
      {{"btime 12x"}, 0, R"(parsing "12x": invalid syntax)"},
  };
  for (const BootCase& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "" : c.lines.back());
    expectBootTime(bootTimeFromStat(c.lines), c);
  }
}

// Needs exactly one line and uses its first field up to the point: 350735.97 counts as 350735
// seconds.
TEST(BootTime, FromUptimeDropsTheFraction) {
  const BootCase cases[] = {
      {{"350735.97 234388.90"}, 1'700'000'000 - 350735, ""},
      {{"  12 "}, 1'700'000'000 - 12, ""},
      {{"1 2", "3 4"}, 0, "wrong uptime format"},
      {{}, 0, "wrong uptime format"},
      {{" \t"}, 0, "wrong uptime format"},
      {{"up 1"}, 0, R"(parsing "up": invalid syntax)"},
  };
  for (const BootCase& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "" : c.lines.front());
    expectBootTime(bootTimeFromUptime(c.lines, 1'700'000'000), c);
  }
}

class ReadBootTimeTest : public ::testing::Test {
 protected:
  // The virtualization finding is cached across calls, so without a reset one test's container
  // would decide the next test's source.
  void SetUp() override { resetVirtualizationCacheForTesting(); }
  void TearDown() override { resetVirtualizationCacheForTesting(); }
  FixtureRoots roots;
  FakeSystem system;
};

TEST_F(ReadBootTimeTest, ContainerGuestUsesUptimeAndNow) {
  roots.proc.write("self/cgroup", "0::/docker/abc\n");
  roots.proc.write("uptime", "100.9 5.0\n");
  roots.proc.write("stat", "btime 5\n");
  system.now = 1000;
  // 1000 - 100 = 900; the btime of 5 in stat must not show up.
  expectBootTime(ReadBootTime(system), {{}, 900, ""});
}

TEST_F(ReadBootTimeTest, ContainerGuestWithTwoUptimeLines) {
  roots.proc.write("1/environ", "container=lxc");
  roots.proc.write("uptime", "1 2\n3 4\n");
  expectBootTime(ReadBootTime(system), {{}, 0, "wrong uptime format"});
}

TEST_F(ReadBootTimeTest, OthersUseStat) {
  // A loaded kvm module does not make this a container guest, so the uptime file is left aside.
  roots.proc.write("modules", "kvm 1\n");
  roots.proc.write("uptime", "100.9 5.0\n");
  roots.proc.write("stat", "cpu 1\nbtime 1699990000\n");
  expectBootTime(ReadBootTime(system), {{}, 1699990000, ""});
}

TEST_F(ReadBootTimeTest, MissingFileIsTheOpenError) {
  expectBootTime(ReadBootTime(system),
                 {{}, 0, "open " + roots.proc.path("stat") + ": no such file or directory"});
}

}  // namespace
}  // namespace bv::sys
