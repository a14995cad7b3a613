// The disk members when a filesystem hangs: the hanging mount is left out
// with its diagnostic line, the root falls back to df, and the request goes on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.hpp"
#include "stat/disk.hpp"
#include "sysreadings/disks/usage.hpp"
#include "unit/sysreadings/statfs/hung_system.hpp"

namespace bv::stat {
namespace {

using namespace std::chrono_literals;
using testsupport::HungSystem;
using testsupport::ScopedEnv;
using testsupport::TempTree;

template <class Fn>
std::string captureStdout(Fn fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

// Makes the path's statfs hang as an earlier request would have left it, so
// the readings below meet a hanging call without waiting out the deadline.
void leaveHanging(const std::string& path, const HungSystem& system) {
  ASSERT_FALSE(sys::readUsage(path, system, 300ms).ok());
  ASSERT_EQ(system.callsOf(path), 1);  // begun within the deadline: it hangs
}

// "/" and "/data" answer; "/mnt/x" hangs, left so by an earlier request.
void hangMntXBesideRootAndData(HungSystem& system) {
  system.hung = {"/mnt/x"};
  system.answers["/"] = sys::FsStats{1024, 4, 1, 1, 0, 0};
  system.answers["/data"] = sys::FsStats{1024, 8, 2, 2, 0, 0};
  leaveHanging("/mnt/x", system);
}

TEST(HungFilesystem, HangingMountIsLeftOutAndTheOthersListed) {
  TempTree tree;
  ScopedEnv proc{"HOST_PROC", tree.path("proc")};
  tree.write("proc/1/mountinfo",
             "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
             "2 1 0:50 / /mnt/x rw - nfs4 server:/export rw\n"
             "3 1 8:2 / /data rw - xfs /dev/sda2 rw\n");
  HungSystem system;
  hangMntXBesideRootAndData(system);

  json::Object document;
  std::string out = captureStdout([&] { getAllPartitionsData(document, system); });
  EXPECT_EQ(out,
            "获取分区 /mnt/x 使用情况失败: statfs timed out earlier and has not returned yet\n");
  const auto& disks = document.at("disks").as<json::Array>();
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].as<json::Object>().at("mount").as<std::string>(), "/");
  EXPECT_EQ(disks[1].as<json::Object>().at("mount").as<std::string>(), "/data");
  EXPECT_EQ(system.callsOf("/mnt/x"), 1);
}

TEST(HungFilesystem, HangingRootFallsBackToDf) {
  HungSystem system;
  system.hung = {"/"};
  system.commandResult = std::string("h\nfs 3 2 1 66% /\n");
  leaveHanging("/", system);

  json::Object document;
  std::string out = captureStdout([&] { getDiskData(document, system); });
  EXPECT_EQ(out,
            "使用statfs获取硬盘信息失败: statfs timed out earlier and has not returned yet，"
            "尝试备用方法\n"
            "已使用备用方法获取硬盘信息\n");
  const auto& disk = document.at("disk").as<json::Object>();
  EXPECT_EQ(disk.at("total").as<std::uint64_t>(), 3072u);
}

// df runs stuck like the statfs before them must not take every blocking
// thread: past two at once, the fallback fails at once without a run.
TEST(HungFilesystem, DfRunsInFlightAreBounded) {
  HungSystem system;
  system.commandHangs = true;
  system.commandResult = std::string("h\nfs 3 2 1 66% /\n");
  std::vector<std::thread> stuck;
  for (int i = 0; i < 2; ++i) stuck.emplace_back([&] { EXPECT_TRUE(getDiskInfoFromCommand("/", system).ok()); });
  while (system.commandsStarted() < 2) std::this_thread::sleep_for(1ms);

  auto refused = getDiskInfoFromCommand("/", system);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "执行df命令失败: not started: 2 df runs still under way");
  EXPECT_EQ(system.commandsStarted(), 2);

  system.release();
  for (auto& thread : stuck) thread.join();
  EXPECT_TRUE(getDiskInfoFromCommand("/", system).ok());  // the places are free again
}

// The batched form used by the collector gives what the two calls give.
TEST(HungFilesystem, DiskAndPartitionsTogetherMatchTheTwoCalls) {
  TempTree tree;
  ScopedEnv proc{"HOST_PROC", tree.path("proc")};
  tree.write("proc/1/mountinfo",
             "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
             "2 1 0:50 / /mnt/x rw - nfs4 server:/export rw\n"
             "3 1 0:51 / /run rw - tmpfs tmpfs rw\n"
             "4 1 8:2 / /data rw - xfs /dev/sda2 rw\n");
  HungSystem system;
  hangMntXBesideRootAndData(system);

  json::Object apart, together;
  std::string apartOut = captureStdout([&] {
    getDiskData(apart, system);
    getAllPartitionsData(apart, system);
  });
  std::string togetherOut =
      captureStdout([&] { addDiskAndPartitions(together, readDiskAndPartitions(system)); });
  EXPECT_EQ(togetherOut, apartOut);
  EXPECT_EQ(json::write(json::Value(together)), json::write(json::Value(apart)));
  EXPECT_EQ(together.at("disks").as<json::Array>().size(), 2u);

  std::filesystem::remove(tree.path("proc/1/mountinfo"));
  json::Object noTable;
  std::string out =
      captureStdout([&] { addDiskAndPartitions(noTable, readDiskAndPartitions(system)); });
  EXPECT_TRUE(noTable.count("disk"));
  EXPECT_FALSE(noTable.count("disks"));
  EXPECT_NE(out.find("获取分区信息失败: "), std::string::npos) << out;
}

}  // namespace
}  // namespace bv::stat
