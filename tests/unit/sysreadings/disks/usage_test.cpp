/*
 * Checks how file system statistics turn into usage figures and how errors reach the caller. The
 * arithmetic is tested on plain FsStats values; the reading functions run against a ScriptedSystem
 * that answers by path, and one last test asks the live system.
 */
#include "sysreadings/disks/usage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "unit/sysreadings/disks/disk_test_support.hpp"

namespace bv::sys {
namespace {

struct UsageCase {
  const char* name;
  FsStats stats;
  UsageRecord expected;
};

// Total is blocks times block size, free uses bavail, and used is (blocks - bfree) times block
// size. Percent is used / (used + free) * 100: the first row gives 2867200 / 3276800, or 87.5.
// When files is below ffree, used and percent are both 0, and a zero sum also gives 0 percent.
TEST(UsageFromStats, FollowsTheStatisticsRules) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  const UsageCase cases[] = {
      // Reserved blocks (bfree - bavail) count as neither used nor free.
      {"reserved blocks", {4096, 1000, 300, 100, 10, 5}, {4096000, 409600, 2867200, 87.5}},
      {"no reserve", {1024, 4, 1, 1, 0, 0}, {4096, 1024, 3072, 75.0}},
      {"files below ffree", {4096, 1000, 300, 100, 5, 10}, {4096000, 409600, 0, 0.0}},
      {"files equal ffree", {1, 4, 1, 1, 7, 7}, {4, 1, 3, 75.0}},
      {"all zero", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0.0}},
      {"full read-only image", {512, 8, 0, 0, 3, 0}, {4096, 0, 4096, 100.0}},
      // Divide first, then multiply: 1/3*100 is not 100/3 in doubles.
      {"divide first", {1, 3, 2, 2, 0, 0}, {3, 2, 1, 33.33333333333333}},
      // Products and sums wrap modulo 2^64.
      {"wrapping product", {1ull << 32, 1ull << 32, 0, 1ull << 32, 0, 0}, {0, 0, 0, 0.0}},
      {"wrapping sum is zero", {1, 1, 2, 1, 0, 0}, {1, 1, kMax, 0.0}},
  };
  for (const auto& c : cases) {
    UsageRecord got = usageFromStats(c.stats);
    EXPECT_EQ(got.total, c.expected.total) << c.name;
    EXPECT_EQ(got.free, c.expected.free) << c.name;
    EXPECT_EQ(got.used, c.expected.used) << c.name;
    // Compared exactly on purpose: a tolerance would hide the order of dividing and multiplying
    // that one row checks.
    EXPECT_EQ(got.percent, c.expected.percent) << c.name;
  }
}

TEST(ReadUsage, PassesTheSystemErrorAlong) {
  testsupport::ScriptedSystem system;
  system.stats.emplace("/locked", Error{"permission denied"});
  system.stats.emplace("/data", FsStats{1024, 4, 1, 1, 0, 0});

  auto locked = readUsage("/locked", system);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message, "permission denied");

  auto data = readUsage("/data", system);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->total, 4096u);
  EXPECT_EQ(data->percent, 75.0);
}

TEST(ReadUsage, RefusesAPathWithANulByte) {
  testsupport::ScriptedSystem system;
  system.stats.emplace("/data", FsStats{1024, 4, 1, 1, 0, 0});
  // The length 8 keeps the bytes after the NUL. "/data" is scripted, so a path cut short at the
  // NUL would wrongly succeed.
  auto result = readUsage(std::string("/data\0/x", 8), system);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "invalid argument");
}

TEST(ReadFsStats, TheStatisticsAsGivenInPathOrder) {
  testsupport::ScriptedSystem system;
  system.stats.emplace("/data", FsStats{1024, 4, 3, 1, 9, 8});
  system.stats.emplace("/locked", Error{"permission denied"});
  // Each path gets its answer at its own position, and the two failures do not stop the third
  // reading.
  auto stats = readFsStats({"/locked", std::string("/data\0/x", 8), "/data"}, system);
  ASSERT_EQ(stats.size(), 3u);
  ASSERT_FALSE(stats[0].ok());
  EXPECT_EQ(stats[0].error().message, "permission denied");
  ASSERT_FALSE(stats[1].ok());
  EXPECT_EQ(stats[1].error().message, "invalid argument");
  ASSERT_TRUE(stats[2].ok());
  EXPECT_EQ(stats[2]->bfree, 3u);
  EXPECT_EQ(stats[2]->ffree, 8u);
}

TEST(ReadUsage, LiveErrorTextIsTheDescriptionAlone) {
  testsupport::TempTree tree;
  // No system is passed, so this reads the real one; the message carries neither the path nor the
  // name of a call.
  auto result = readUsage(tree.path("missing"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "no such file or directory");
}

}  // namespace
}  // namespace bv::sys
