/*
 * Checks the disk part of the statistics: the figures for the root directory, their fallback to
 * df, and the list of mounted partitions. A ScriptedSystem supplies file system statistics and
 * command results and records the commands that were run, so most tests do not depend on the
 * machine. The mount table is read from a temporary tree that the HOST_ variables point to.
 * Diagnostics go to standard output and are compared in full, because a failure here changes the
 * document and prints a line instead of returning an error. The last test uses the live system on
 * real directories.
 */
#include "stat/disk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "unit/sysreadings/disks/disk_test_support.hpp"

namespace bv::stat {
namespace {

using testsupport::ScopedEnv;
using testsupport::ScriptedSystem;
using testsupport::TempTree;

// Builds the expected object for one disk, in bytes. The std::uint64_t parameters give the members
// the number type that expectSameObject insists on.
json::Object diskOf(std::uint64_t total, std::uint64_t used, std::uint64_t free) {
  json::Object disk;
  disk["total"] = total;
  disk["used"] = used;
  disk["free"] = free;
  return disk;
}

// Compares through the members we build: u64 numbers, doubles and strings.
void expectSameObject(const json::Object& got, const json::Object& want, const std::string& label) {
  // With equal sizes and every wanted key found below, the two objects have the same set of keys.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (const auto& [key, value] : want) {
    auto found = got.find(key);
    ASSERT_NE(found, got.end()) << label << ": " << key;
    const json::Value& have = found->second;
    // The wanted value's type picks the branch, and the other side must hold the same type, so a
    // double 0 does not pass for an integer 0. A failed fatal check ends the comparison but not
    // the calling test.
    if (value.is<std::uint64_t>()) {
      ASSERT_TRUE(have.is<std::uint64_t>()) << label << ": " << key;
      EXPECT_EQ(have.as<std::uint64_t>(), value.as<std::uint64_t>()) << label << ": " << key;
    } else if (value.is<double>()) {
      ASSERT_TRUE(have.is<double>()) << label << ": " << key;
      EXPECT_EQ(have.as<double>(), value.as<double>()) << label << ": " << key;
    } else {
      ASSERT_TRUE(have.is<std::string>()) << label << ": " << key;
      EXPECT_EQ(have.as<std::string>(), value.as<std::string>()) << label << ": " << key;
    }
  }
}

// Runs fn with standard output captured (the diagnostics write to fd 1).
template <class Fn>
std::string captureStdout(Fn fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

TEST(ShouldSkipFilesystem, ExactNamesOnly) {
  for (const char* type : {"devfs", "tmpfs", "devtmpfs", "none", "proc", "sysfs", "cgroup",
                           "cgroup2", "pstore", "debugfs", "securityfs", "autofs"}) {
    EXPECT_TRUE(shouldSkipFilesystem(type)) << type;
  }
  // Near misses: another letter case, a trailing blank, a longer name, and virtual types such as
  // devpts and overlay that are not on the list and so are kept.
  for (const char* type : {"", "TMPFS", "tmpfs ", "cgroup3", "devpts", "mqueue", "overlay",
                           "fuse.sshfs", "ext4", "autofs4"}) {
    EXPECT_FALSE(shouldSkipFilesystem(type)) << type;
  }
}

struct DfCase {
  const char* name;
  std::string output;
  std::string error;  // empty: success with the figures below
  // Figures in bytes, while df reports blocks of 1024 bytes, so 1000 blocks become 1024000.
  std::uint64_t total = 0, used = 0, free = 0;
};

// Figures are taken by position from the second line, which needs at least five fields. In the row
// with a blank in the name, the word fs lands in the total's place and counts as 0, and 100 and 40
// move to used and free, giving 102400 and 40960.
TEST(ParseDfOutput, ReadsTheSecondLine) {
  const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  // A number beyond 64 bits is first held at the maximum and then multiplied by 1024, which wraps
  // around to 2^64 - 1024. Text without any line feed is a format error, while a header that ends
  // in one has an empty second line and fails on the field count.
  const DfCase cases[] = {
      {"report", header + "/dev/sda1 1000 400 600 40% /\n", "", 1024000, 409600, 614400},
      {"no final line feed", header + "/dev/sda1 1 2 3 40% /", "", 1024, 2048, 3072},
      {"later lines ignored", header + "  /dev/sda1\t1 2 3 x\nrubbish\n", "", 1024, 2048, 3072},
      {"dash counts as zero", header + "/dev/sda1 - 2 3 - /\n", "", 0, 2048, 3072},
      {"not numbers count as zero", header + "fs +1 12a 0x3 4 /\n", "", 0, 0, 0},
      {"beyond 64 bits is the maximum", header + "fs 18446744073709551616 1 1 x /\n", "",
       UINT64_MAX * 1024, 1024, 1024},
      {"blank in the name shifts fields", header + "my fs 100 40 60% /\n", "", 0, 102400, 40960},
      {"empty output", "", "df命令输出格式不正确"},
      {"header without line feed", "Filesystem 1024-blocks Used", "df命令输出格式不正确"},
      {"header only", header, "df命令输出字段不足"},
      {"four fields", header + "/dev/sda1 1000 400 600\n", "df命令输出字段不足"},
  };
  for (const auto& c : cases) {
    auto result = parseDfOutput(c.output);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
    expectSameObject(*result, diskOf(c.total, c.used, c.free), c.name);
  }
}

TEST(GetDiskInfoFromCommand, RunsDfWithATimeLimit) {
  ScriptedSystem system;
  // Ten blocks of 1024 bytes give the 10240 expected below, and the 4 and 6 blocks give 4096 and
  // 6144.
  system.commandResult = std::string("Filesystem ...\n/dev/sda1 10 4 6 40% /\n");
  auto result = getDiskInfoFromCommand("/", system);
  ASSERT_TRUE(result.ok());
  expectSameObject(*result, diskOf(10240, 4096, 6144), "df");
  ASSERT_EQ(system.calls.size(), 1u);
  EXPECT_EQ(system.calls[0].program, "df");
  EXPECT_EQ(system.calls[0].args, (std::vector<std::string>{"-k", "-P", "/"}));
  // Keeping standard error apart stops a warning from df from shifting the lines that are parsed
  // by position.
  EXPECT_FALSE(system.calls[0].options.mergeStderr);
  EXPECT_EQ(system.calls[0].options.timeout, std::chrono::seconds(10));
}

// When the command fails, its error text is passed on behind a fixed prefix, whether df ended with
// a status, was killed or was not found.
TEST(GetDiskInfoFromCommand, RunFailuresIgnoreTheOutput) {
  for (const char* failure : {"exit status 1", "signal: killed",
                              "exec: \"df\": executable file not found in $PATH"}) {
    ScriptedSystem system;
    system.commandResult = Error{failure};
    auto result = getDiskInfoFromCommand("/", system);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, std::string("执行df命令失败: ") + failure);
  }
}

TEST(GetDiskData, StatisticsOfRootNeedNoFallback) {
  ScriptedSystem system;
  // Block size 4096 with 1000 blocks, 300 free and 100 available. Used is (1000 - 300) * 4096 =
  // 2867200 and free is 100 * 4096 = 409600, so free counts the available blocks and the two do
  // not add up to the total.
  system.stats.emplace("/", sys::FsStats{4096, 1000, 300, 100, 10, 5});
  json::Object document;
  std::string out = captureStdout([&] { getDiskData(document, system); });
  EXPECT_EQ(out, "");
  // No command was recorded, so df is not run when the statistics can be read.
  EXPECT_TRUE(system.calls.empty());
  expectSameObject(document.at("disk").as<json::Object>(), diskOf(4096000, 2867200, 409600),
                   "statfs");
}

TEST(GetDiskData, FallsBackToDfThenToZeros) {
  ScriptedSystem system;
  // This error stays in place for both halves of the test, so the second half gets as far as the
  // failing command too.
  system.stats.emplace("/", Error{"permission denied"});
  system.commandResult = std::string("h\nfs 3 2 1 66% /\n");
  json::Object document;
  std::string out = captureStdout([&] { getDiskData(document, system); });
  EXPECT_EQ(out,
            "使用statfs获取硬盘信息失败: permission denied，尝试备用方法\n"
            "已使用备用方法获取硬盘信息\n");
  expectSameObject(document.at("disk").as<json::Object>(), diskOf(3072, 2048, 1024), "df");

  system.commandResult = Error{"exit status 1"};
  json::Object failed;
  out = captureStdout([&] { getDiskData(failed, system); });
  EXPECT_EQ(out,
            "使用statfs获取硬盘信息失败: permission denied，尝试备用方法\n"
            "备用方法也失败: 执行df命令失败: exit status 1，使用默认值\n");
  // The member is present even when both ways fail, with zeros as its figures.
  expectSameObject(failed.at("disk").as<json::Object>(), diskOf(0, 0, 0), "zeros");
}

// Points the proc, sys and dev lookups into a temporary tree. The tree has to be declared first,
// because the members after it build their paths from it.
class Partitions : public ::testing::Test {
 protected:
  TempTree tree;
  ScopedEnv proc{"HOST_PROC", tree.path("proc")};
  ScopedEnv sys{"HOST_SYS", tree.path("sys")};
  ScopedEnv dev{"HOST_DEV", tree.path("dev")};
};

json::Object partition(const std::string& device, const std::string& mount,
                       const std::string& fstype, std::uint64_t total, std::uint64_t used,
                       std::uint64_t free, double percent) {
  json::Object p;
  p["device"] = device;
  p["mount"] = mount;
  p["fstype"] = fstype;
  p["total"] = total;
  p["used"] = used;
  p["free"] = free;
  p["percent"] = percent;
  return p;
}

// Mounts are left out for three reasons here: /run by its type, /zero because its total is 0, and
// /locked because its statistics fail, which is the one case that prints a line. The bind mount
// stays although its device is already listed.
TEST_F(Partitions, ListsQualifyingMountsInTableOrder) {
  tree.write("proc/1/mountinfo",
             "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
             "2 1 0:5 / /run rw - tmpfs tmpfs rw\n"
             "3 1 0:6 / /mnt/my\\040disk rw - fuse.sshfs none rw\n"
             "4 1 0:7 / /zero rw - devpts devpts rw\n"
             "5 1 0:8 / /locked rw - xfs /dev/sdb rw\n"
             "6 1 8:1 /data /bind rw - ext4 /dev/sda1 rw\n");
  ScriptedSystem system;
  system.stats.emplace("/", sys::FsStats{1024, 4, 1, 1, 0, 0});
  system.stats.emplace("/run", sys::FsStats{1024, 4, 1, 1, 0, 0});
  // The table writes the blank as \040, and the statistics are looked up under the decoded path.
  // The device is named none, but skipping goes by type, so this mount stays in the list.
  system.stats.emplace("/mnt/my disk", sys::FsStats{1, 8, 0, 0, 0, 0});
  system.stats.emplace("/zero", sys::FsStats{4096, 0, 0, 0, 0, 0});
  system.stats.emplace("/locked", Error{"permission denied"});
  system.stats.emplace("/bind", sys::FsStats{1024, 4, 1, 1, 0, 0});

  json::Object document;
  std::string out = captureStdout([&] { getAllPartitionsData(document, system); });
  EXPECT_EQ(out, "获取分区 /locked 使用情况失败: permission denied\n");
  const auto& disks = document.at("disks").as<json::Array>();
  ASSERT_EQ(disks.size(), 3u);
  // Four blocks of 1024 bytes with one free give 4096 in total and 3072 used, which is 75 percent.
  expectSameObject(disks[0].as<json::Object>(),
                   partition("/dev/sda1", "/", "ext4", 4096, 3072, 1024, 75.0), "root");
  expectSameObject(disks[1].as<json::Object>(),
                   partition("none", "/mnt/my disk", "fuse.sshfs", 8, 8, 0, 100.0), "sshfs");
  expectSameObject(disks[2].as<json::Object>(),
                   partition("/dev/sda1", "/bind", "ext4", 4096, 3072, 1024, 75.0), "bind");
}

TEST_F(Partitions, EmptyListWhenNothingQualifies) {
  // Only the older mounts table is written here, so the list has to come from it when there is no
  // mountinfo. Both of its types are on the skip list.
  tree.write("proc/1/mounts", "proc /proc proc rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n");
  ScriptedSystem system;
  json::Object document;
  std::string out = captureStdout([&] { getAllPartitionsData(document, system); });
  EXPECT_EQ(out, "");
  // Nothing to list still gives an empty array, unlike an unreadable table, which leaves the
  // member out.
  ASSERT_TRUE(document.at("disks").is<json::Array>());
  EXPECT_TRUE(document.at("disks").as<json::Array>().empty());
}

TEST_F(Partitions, UnreadableTableLeavesDisksOut) {
  // The device /dev/root is no real name, so it is looked up through the link for 179:2. That link
  // does not exist yet, and the failed lookup gives up the whole table, not just this mount.
  tree.write("proc/1/mountinfo", "1 0 179:2 / / rw - ext4 /dev/root rw\n");
  ScriptedSystem system;
  json::Object document;
  std::string out = captureStdout([&] { getAllPartitionsData(document, system); });
  EXPECT_EQ(out, "获取分区信息失败: readlink " + tree.path("sys/dev/block/179:2") +
                     ": no such file or directory\n");
  EXPECT_EQ(document.count("disks"), 0u);

  // The last part of the link's target becomes the device name, /dev/mmcblk0p2. The link's text is
  // enough, so the target itself is not created.
  tree.symlink("../../devices/platform/mmcblk0/mmcblk0p2", "sys/dev/block/179:2");
  system.stats.emplace("/", sys::FsStats{1, 2, 1, 1, 0, 0});
  out = captureStdout([&] { getAllPartitionsData(document, system); });
  EXPECT_EQ(out, "");
  expectSameObject(document.at("disks").as<json::Array>().at(0).as<json::Object>(),
                   partition("/dev/mmcblk0p2", "/", "ext4", 2, 1, 1, 50.0), "root");
}

// Uses real statistics, whose figures differ between machines, so just the mount, type and device
// are compared. The missing directory prints its error, and the mount listed after it is still
// handled.
TEST_F(Partitions, LiveStatisticsOfRealAndMissingDirectories) {
  tree.mkdir("real");
  tree.write("proc/1/mountinfo",
             "1 0 8:1 / " + tree.root() + " rw - overlay overlay rw\n" +
             "2 1 8:1 / " + tree.path("gone") + " rw - ext4 /dev/sdz rw\n" +
             "3 1 8:1 / " + tree.path("real") + " rw - ext4 /dev/sdy rw\n");
  json::Object document;
  std::string out = captureStdout([&] { getAllPartitionsData(document, sys::liveSystem()); });
  EXPECT_EQ(out, "获取分区 " + tree.path("gone") + " 使用情况失败: no such file or directory\n");
  const auto& disks = document.at("disks").as<json::Array>();
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].as<json::Object>().at("mount").as<std::string>(), tree.root());
  EXPECT_EQ(disks[0].as<json::Object>().at("fstype").as<std::string>(), "overlay");
  EXPECT_EQ(disks[1].as<json::Object>().at("mount").as<std::string>(), tree.path("real"));
  EXPECT_EQ(disks[1].as<json::Object>().at("device").as<std::string>(), "/dev/sdy");
}

}  // namespace
}  // namespace bv::stat
