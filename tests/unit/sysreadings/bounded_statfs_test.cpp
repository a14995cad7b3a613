/*
 * Runs the time-limited statfs calls against a HungSystem in which chosen paths do not return
 * until released. The tests follow a path from its first timeout, through the immediate refusal
 * while that call is still out, to a fresh reading after it returns. They also cover the cap on
 * hanging calls and a batch with one hanging path. statfsCallsUnderWay takes no system and is
 * compared with exact numbers, so calls left over from an earlier test would upset the later ones.
 */
#include "sysreadings/bounded_statfs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sysreadings/usage.hpp"
#include "unit/sysreadings/hung_system.hpp"

namespace bv::sys {
namespace {

using namespace std::chrono_literals;

TEST(StatfsWithin, AHungPathTimesOutThenFailsAtOnceWithoutANewCall) {
  testsupport::HungSystem system;
  system.hung = {"/mnt/nfs"};
  // The hung path has an answer too, so its failure comes from the hang and not from an unknown
  // path.
  system.answers["/mnt/nfs"] = FsStats{1024, 4, 1, 1, 0, 0};
  system.answers["/data"] = FsStats{1024, 8, 2, 2, 0, 0};

  auto first = readUsage("/mnt/nfs", system, 30ms);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "statfs timed out after 30ms");

  // The limit is now 5000ms, yet the message speaks of the earlier timeout: the call is refused
  // without starting a new wait.
  auto again = statfsWithin("/mnt/nfs", system, 5000ms);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "statfs timed out earlier and has not returned yet");
  EXPECT_EQ(system.callsOf("/mnt/nfs"), 1);

  // Other mounts are read as usual meanwhile.
  auto data = readUsage("/data", system, 5000ms);
  ASSERT_TRUE(data.ok()) << data.error().message;
  // 8 blocks of 1024 bytes.
  EXPECT_EQ(data->total, 8192u);
  // The timed-out call still counts; the finished one for /data does not.
  EXPECT_EQ(statfsCallsUnderWay(), 1u);
}

TEST(StatfsWithin, APathIsReadAfreshOnceItsHungCallHasReturned) {
  testsupport::HungSystem system;
  system.answers["/mnt/nfs"] = FsStats{1024, 4, 1, 1, 0, 0};
  {
    // The inner scope ends the hang before the count is read and the path is asked again.
    testsupport::HungSystem hung;
    hung.hung = {"/mnt/nfs"};
    EXPECT_FALSE(statfsWithin("/mnt/nfs", hung, 10ms).ok());
  }  // released, and its worker gone
  EXPECT_EQ(statfsCallsUnderWay(), 0u);
  // Same path, different system: success shows that the earlier timeout no longer blocks it.
  auto stats = statfsWithin("/mnt/nfs", system, 5000ms);
  ASSERT_TRUE(stats.ok()) << stats.error().message;
  EXPECT_EQ(stats->blocks, 4u);
  EXPECT_EQ(system.callsOf("/mnt/nfs"), 1);
}

TEST(StatfsWithin, HangingCallsAreCapped) {
  testsupport::HungSystem system;
  // The <= makes one path more than the cap. With a cap of 3, /hung/0 to /hung/2 would fill it and
  // /hung/3 would be refused.
  for (size_t i = 0; i <= kMaxStatfsCalls; ++i) system.hung.insert("/hung/" + std::to_string(i));
  for (size_t i = 0; i < kMaxStatfsCalls; ++i) {
    // Each round needs a new path, since a repeated one is refused as timed out earlier and takes
    // no further place.
    auto stats = statfsWithin("/hung/" + std::to_string(i), system, 1ms);
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.error().message, "statfs timed out after 1ms");
  }
  auto refused = statfsWithin("/hung/" + std::to_string(kMaxStatfsCalls), system, 1ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "too many statfs calls hanging");
  // The refusal comes before the system is asked.
  EXPECT_EQ(system.callsOf("/hung/" + std::to_string(kMaxStatfsCalls)), 0);
  EXPECT_EQ(statfsCallsUnderWay(), kMaxStatfsCalls);
}

// One request's paths share a worker; the one that hangs must not hold up
// the paths after it, and a path named twice is asked once.
TEST(StatfsWithin, AHangingPathInABatchHoldsUpNoneAfterIt) {
  testsupport::HungSystem system;
  system.hung = {"/mnt/nfs"};
  system.answers["/"] = FsStats{1024, 4, 1, 1, 0, 0};
  system.answers["/data"] = FsStats{1024, 8, 2, 2, 0, 0};

  // Answers keep the order of the paths, so the repeated /data fills both index 2 and index 4 from
  // a single call.
  auto answers = statfsEachWithin({"/", "/mnt/nfs", "/data", "/missing", "/data"}, system, 30ms);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0]->blocks, 4u);
  ASSERT_FALSE(answers[1].ok());
  EXPECT_EQ(answers[1].error().message, "statfs timed out after 30ms");
  ASSERT_TRUE(answers[2].ok()) << answers[2].error().message;
  EXPECT_EQ(answers[2]->blocks, 8u);
  ASSERT_FALSE(answers[3].ok());
  EXPECT_EQ(answers[3].error().message, "no such file or directory");
  ASSERT_TRUE(answers[4].ok()) << answers[4].error().message;
  EXPECT_EQ(system.callsOf("/data"), 1);
  EXPECT_EQ(system.callsOf("/mnt/nfs"), 1);
  EXPECT_EQ(statfsCallsUnderWay(), 1u);
}

TEST(StatfsWithin, SystemErrorsPassThrough) {
  testsupport::HungSystem system;
  // With so long a limit, the error can be told from a timeout: it is the system's own text.
  auto missing = statfsWithin("/missing", system, 5000ms);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "no such file or directory");
}

}  // namespace
}  // namespace bv::sys
