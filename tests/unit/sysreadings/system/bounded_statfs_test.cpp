#include "sysreadings/system/bounded_statfs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sysreadings/disks/usage.hpp"
#include "unit/sysreadings/system/hung_system.hpp"

namespace bv::sys {
namespace {

using namespace std::chrono_literals;

TEST(StatfsWithin, AHungPathTimesOutThenFailsAtOnceWithoutANewCall) {
  testsupport::HungSystem system;
  system.hung = {"/mnt/nfs"};
  system.answers["/mnt/nfs"] = FsStats{1024, 4, 1, 1, 0, 0};
  system.answers["/data"] = FsStats{1024, 8, 2, 2, 0, 0};

  auto first = readUsage("/mnt/nfs", system, 300ms);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "statfs timed out after 300ms");

  auto again = statfsWithin("/mnt/nfs", system, 5000ms);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "statfs timed out earlier and has not returned yet");
  EXPECT_EQ(system.callsOf("/mnt/nfs"), 1);

  // Other mounts are read as usual meanwhile.
  auto data = readUsage("/data", system, 5000ms);
  ASSERT_TRUE(data.ok()) << data.error().message;
  EXPECT_EQ(data->total, 8192u);
  EXPECT_EQ(statfsCallsUnderWay(), 1u);
}

TEST(StatfsWithin, APathIsReadAfreshOnceItsHungCallHasReturned) {
  testsupport::HungSystem system;
  system.answers["/mnt/nfs"] = FsStats{1024, 4, 1, 1, 0, 0};
  {
    testsupport::HungSystem hung;
    hung.hung = {"/mnt/nfs"};
    EXPECT_FALSE(statfsWithin("/mnt/nfs", hung, 10ms).ok());
  }  // released, and its worker gone
  EXPECT_EQ(statfsCallsUnderWay(), 0u);
  auto stats = statfsWithin("/mnt/nfs", system, 5000ms);
  ASSERT_TRUE(stats.ok()) << stats.error().message;
  EXPECT_EQ(stats->blocks, 4u);
  EXPECT_EQ(system.callsOf("/mnt/nfs"), 1);
}

// Only calls given up on count: the 64 hang at once (side by side, each
// with time to begin), and the next path is refused without a call.
TEST(StatfsWithin, HangingCallsAreCapped) {
  testsupport::HungSystem system;
  for (size_t i = 0; i <= kMaxStatfsCalls; ++i) system.hung.insert("/hung/" + std::to_string(i));
  std::vector<std::string> errors(kMaxStatfsCalls);
  {
    std::vector<std::jthread> requests;
    for (size_t i = 0; i < kMaxStatfsCalls; ++i) {
      requests.emplace_back([&, i] {
        auto stats = statfsWithin("/hung/" + std::to_string(i), system, 300ms);
        errors[i] = stats.ok() ? "answered" : stats.error().message;
      });
    }
  }
  for (const std::string& error : errors) EXPECT_EQ(error, "statfs timed out after 300ms");
  auto refused = statfsWithin("/hung/" + std::to_string(kMaxStatfsCalls), system, 300ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "too many statfs calls hanging");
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

  auto answers = statfsEachWithin({"/", "/mnt/nfs", "/data", "/missing", "/data"}, system, 300ms);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0]->blocks, 4u);
  ASSERT_FALSE(answers[1].ok());
  EXPECT_EQ(answers[1].error().message, "statfs timed out after 300ms");
  ASSERT_TRUE(answers[2].ok()) << answers[2].error().message;
  EXPECT_EQ(answers[2]->blocks, 8u);
  ASSERT_FALSE(answers[3].ok());
  EXPECT_EQ(answers[3].error().message, "no such file or directory");
  ASSERT_TRUE(answers[4].ok()) << answers[4].error().message;
  EXPECT_EQ(system.callsOf("/data"), 1);
  EXPECT_EQ(system.callsOf("/mnt/nfs"), 1);
  EXPECT_EQ(statfsCallsUnderWay(), 1u);
}

// One deadline for the whole request: three hanging paths cost one
// deadline, not one each, and the healthy paths between them are answered.
TEST(StatfsWithin, EveryHangingPathOfARequestIsReportedAtTheOneDeadline) {
  testsupport::HungSystem system;
  system.hung = {"/h1", "/h2", "/h3"};
  system.answers["/"] = FsStats{1024, 4, 1, 1, 0, 0};
  system.answers["/data"] = FsStats{1024, 8, 2, 2, 0, 0};

  const auto began = std::chrono::steady_clock::now();
  auto answers = statfsEachWithin({"/", "/h1", "/data", "/h2", "/h3", "/"}, system, 1000ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(answers.size(), 6u);
  for (size_t i : {1u, 3u, 4u}) {
    ASSERT_FALSE(answers[i].ok());
    EXPECT_EQ(answers[i].error().message, "statfs timed out after 1s") << i;
  }
  ASSERT_TRUE(answers[0].ok() && answers[2].ok() && answers[5].ok());
  EXPECT_EQ(answers[2]->blocks, 8u);
  // Hanging one after another would take three deadlines.
  EXPECT_LT(took, 2000ms);
  EXPECT_EQ(statfsCallsUnderWay(), 3u);
  for (const char* path : {"/h1", "/h2", "/h3"}) EXPECT_EQ(system.callsOf(path), 1) << path;
}

// Many healthy paths are not hanging calls: none is refused, even beside
// one that hangs, and more than a lane takes in one batch.
TEST(StatfsWithin, HealthyPathsDoNotCountAgainstTheCap) {
  testsupport::HungSystem system;
  system.hung = {"/hung"};
  std::vector<std::string> paths{"/hung"};
  for (int i = 0; i < 600; ++i) {
    paths.push_back("/m/" + std::to_string(i));
    system.answers[paths.back()] = FsStats{4096, 10, 5, 5, 0, 0};
  }
  auto answers = statfsEachWithin(paths, system, 1000ms);
  ASSERT_EQ(answers.size(), paths.size());
  EXPECT_FALSE(answers[0].ok());
  for (size_t i = 1; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i].ok()) << paths[i] << ": " << answers[i].error().message;
  }
  EXPECT_EQ(statfsCallsUnderWay(), 1u);
}

// A System whose statfs throws for one path.
class ThrowingSystem final : public System {
 public:
  Result<UnameInfo> uname() const override { return Error{"not scripted"}; }
  Result<SysInfo> sysinfo() const override { return Error{"not scripted"}; }
  std::uint64_t pageSize() const override { return 4096; }
  std::uint64_t nowSeconds() const override { return 0; }
  Result<std::string> runCommand(const std::string&, const std::vector<std::string>&,
                                 const CommandOptions&) const override {
    return Error{"not scripted"};
  }
  Result<FsStats> statfs(const std::string& path) const override {
    if (path == "/oom") throw std::bad_alloc();
    if (path == "/odd") throw std::runtime_error("odd failure");
    return FsStats{1024, 4, 1, 1, 0, 0};
  }
};

TEST(StatfsWithin, AThrowingCallAnswersItsPathAndNothingElse) {
  ThrowingSystem system;
  auto answers = statfsEachWithin({"/a", "/oom", "/b", "/odd", "/c"}, system, 5000ms);
  ASSERT_EQ(answers.size(), 5u);
  ASSERT_FALSE(answers[1].ok());
  EXPECT_EQ(answers[1].error().message, "cannot allocate memory");
  ASSERT_FALSE(answers[3].ok());
  EXPECT_EQ(answers[3].error().message, "odd failure");
  for (size_t i : {0u, 2u, 4u}) EXPECT_TRUE(answers[i].ok()) << i;
  EXPECT_EQ(statfsCallsUnderWay(), 0u);
}

TEST(StatfsWithin, SystemErrorsPassThrough) {
  testsupport::HungSystem system;
  auto missing = statfsWithin("/missing", system, 5000ms);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "no such file or directory");
}

}  // namespace
}  // namespace bv::sys
