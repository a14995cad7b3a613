#include "sysreadings/statfs/bounded_statfs.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sysreadings/disks/usage.hpp"
#include "sysreadings/statfs/lane_pool.hpp"
#include "unit/sysreadings/statfs/thread_lane.hpp"
#include "unit/sysreadings/statfs/hung_system.hpp"

namespace bv::sys {
namespace {

using namespace std::chrono_literals;

std::string timedOutText(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return "statfs timed out after " + std::to_string(deadline.count() / 1000) + "s";
  return "statfs timed out after " + std::to_string(deadline.count()) + "ms";
}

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

// At most kMaxStatfsCalls lanes are in a call or hang, counted when a
// batch starts: side by side, the paths never read before get all but the
// last kTrustedSlots and the rest are refused without a call; then a path
// whose last call answered is still read, until those hang too; past the
// cap nothing is started. Each request needs a thread, and its call one
// more: the deadline is judged against the time the same number of
// answered calls take side by side in this same run.
TEST(StatfsWithin, HangingCallsAreCappedYetPathsThatAnsweredAreStillRead) {
  testsupport::HungSystem system;
  const FsStats answer{1024, 4, 1, 1, 0, 0};
  for (size_t i = 0; i < kMaxStatfsCalls; ++i) {
    system.hung.insert("/cap/hung/" + std::to_string(i));
    system.answers["/cap/quick/" + std::to_string(i)] = answer;
  }
  for (size_t i = 0; i < kTrustedSlots; ++i) system.answers["/cap/known/" + std::to_string(i)] = answer;
  system.answers["/"] = answer;
  system.answers["/cap/new"] = answer;
  auto sideBySide = [&](const std::string& prefix, size_t count, std::chrono::milliseconds deadline) {
    std::vector<std::string> outcomes(count);
    {
      std::vector<std::jthread> requests;
      for (size_t i = 0; i < count; ++i) {
        requests.emplace_back([&, i] {
          auto stats = statfsWithin(prefix + std::to_string(i), system, deadline);
          outcomes[i] = stats.ok() ? "answered" : stats.error().message;
        });
      }
    }
    std::map<std::string, size_t> counted;
    for (const std::string& outcome : outcomes) ++counted[outcome];
    return counted;
  };
  using Counts = std::map<std::string, size_t>;
  // Read once: their last calls answered.
  EXPECT_EQ(sideBySide("/cap/known/", kTrustedSlots, 60000ms), (Counts{{"answered", kTrustedSlots}}));
  ASSERT_TRUE(statfsWithin("/", system, 60000ms).ok());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(sideBySide("/cap/quick/", kMaxStatfsCalls, 60000ms),
            (Counts{{"answered", kMaxStatfsCalls}}));
  const auto baseline =
      std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  const auto deadline = testsupport::stretched(std::max(1000ms, 20 * baseline));
  const std::string timedOut = timedOutText(deadline);
  const std::string tooMany = "too many statfs calls hanging";
  const size_t untrusted = kMaxStatfsCalls - kTrustedSlots;

  EXPECT_EQ(sideBySide("/cap/hung/", kMaxStatfsCalls, deadline),
            (Counts{{timedOut, untrusted}, {tooMany, kTrustedSlots}}));
  EXPECT_EQ(statfsSlotsTaken(), untrusted);
  auto refused = statfsWithin("/cap/new", system, deadline);  // never read: not known to answer
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, tooMany);
  ASSERT_TRUE(statfsWithin("/", system, deadline).ok());

  for (size_t i = 0; i < kTrustedSlots; ++i) system.hangFromNow("/cap/known/" + std::to_string(i));
  EXPECT_EQ(sideBySide("/cap/known/", kTrustedSlots, deadline), (Counts{{timedOut, kTrustedSlots}}));
  EXPECT_EQ(statfsSlotsTaken(), kMaxStatfsCalls);
  refused = statfsWithin("/", system, deadline);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, tooMany);
  EXPECT_EQ(system.callsOf("/"), 2);
  EXPECT_EQ(system.mostInside(), static_cast<int>(kMaxStatfsCalls));
  EXPECT_EQ(statfsCallsUnderWay(), kMaxStatfsCalls);
}

// A hanging path fails at once, without a new call, for as long as its call
// has not returned, however many requests meet it and however long after;
// once it returns, the next request reads the path afresh.
TEST(StatfsWithin, AHangingPathFailsAtOnceUntilItsCallReturns) {
  testsupport::HungSystem system;
  system.hung = {"/mnt/nfs"};
  system.answers["/mnt/nfs"] = FsStats{1024, 4, 1, 1, 0, 0};
  ASSERT_EQ(statfsWithin("/mnt/nfs", system, 50ms).error().message, "statfs timed out after 50ms");
  for (int round = 0; round < 5; ++round) {
    const auto began = std::chrono::steady_clock::now();
    auto again = statfsWithin("/mnt/nfs", system, 60000ms);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "statfs timed out earlier and has not returned yet");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30000ms);  // far from its deadline
    std::this_thread::sleep_for(60ms);  // past the first deadline again
  }
  EXPECT_EQ(system.callsOf("/mnt/nfs"), 1);

  system.release();
  while (statfsCallsUnderWay() > 0) std::this_thread::sleep_for(1ms);
  auto answered = statfsWithin("/mnt/nfs", system, 60000ms);
  ASSERT_TRUE(answered.ok()) << answered.error().message;
  EXPECT_EQ(system.callsOf("/mnt/nfs"), 2);
}

// A lane that answers its call under way, and begins the next, each time
// the caller looks at its progress, as a helper finishing a call just when
// it is given up on does. Every call it begins and does not answer must
// end up answered or hanging: one left neither would make every later
// request for its path wait out a whole deadline.
class RacingLane final : public StatfsLane {
 public:
  RacingLane() : eventFd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~RacingLane() override { ::close(eventFd_); }

  Status start(const std::vector<std::string>& paths) override {
    progress_.reset(static_cast<std::uint32_t>(paths.size()));
    progress_.takeNext(underWay_);
    return okStatus();
  }
  int doneFd() const override { return eventFd_; }  // the batch never ends by itself
  bool takeDone() override { return false; }
  LaneProgress& progress() override {
    if (!abandoned_ && progress_.answered.load() == underWay_) {
      progress_.answered.store(underWay_ + 1);
      if (!progress_.takeNext(underWay_)) underWay_ = kNone;
    }
    return progress_;
  }
  Result<FsStats> answer(std::size_t index) const override {
    return FsStats{1024, index + 1, 1, 1, 0, 0};
  }
  void abandon() override { abandoned_ = true; }
  bool ended() override { return ended_; }
  std::string endedHow() override { return "ended"; }
  bool reusable() const override { return false; }

  static std::shared_ptr<StatfsLane> make(const System&) {
    auto lane = std::make_shared<RacingLane>();
    made.push_back(lane);
    return lane;
  }
  static inline std::vector<std::shared_ptr<RacingLane>> made;
  bool ended_ = false;

 private:
  static constexpr std::uint32_t kNone = 0xffffffff;
  const int eventFd_;
  LaneProgress progress_;
  std::uint32_t underWay_ = kNone;
  bool abandoned_ = false;
};

TEST(StatfsWithin, ALaneThatAnswersWhileGivenUpLeavesNoCallUnaccounted) {
  testsupport::HungSystem system;
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    paths.push_back("/race/" + std::to_string(i));
    system.answers[paths.back()] = FsStats{4096, 7, 1, 1, 0, 0};
  }
  std::vector<Result<FsStats>> answers;
  {
    testsupport::ThreadLanes racing(&RacingLane::make);
    answers = statfsEachWithin(paths, system, 200ms);
  }

  ASSERT_EQ(RacingLane::made.size(), 1u);
  std::vector<std::string> unanswered;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].ok()) {
      EXPECT_EQ(answers[i]->blocks, i + 1) << i;
    } else {
      EXPECT_EQ(answers[i].error().message, "statfs timed out after 200ms") << i;
      unanswered.push_back(paths[i]);
    }
  }
  ASSERT_GT(unanswered.size(), 0u);
  ASSERT_LT(unanswered.size(), paths.size());
  // At most the one call under way when it was given up on hangs; every
  // other path is read afresh (or fails at once), none waits.
  EXPECT_LE(statfsCallsUnderWay(), 1u);
  for (const std::string& path : unanswered) {
    const auto began = std::chrono::steady_clock::now();
    auto again = statfsWithin(path, system, 2000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1000ms) << path;
    if (!again.ok()) {
      EXPECT_EQ(again.error().message, "statfs timed out earlier and has not returned yet");
    }
  }
  RacingLane::made.front()->ended_ = true;
  EXPECT_EQ(statfsCallsUnderWay(), 0u);
  RacingLane::made.clear();
}

// Thread lanes, but the second one asked for fails, as an allocation
// would: the request then ends by that failure, half done.
struct SecondLaneFails {
  static inline int asked = 0;
  static std::shared_ptr<StatfsLane> make(const System& system) {
    if (++asked == 2) throw std::runtime_error("injected failure");
    return testsupport::ThreadLane::make(system);
  }
};

// However a request ends, each of its calls is settled, dropped or left
// hanging with its slot: none stays registered to make later requests wait
// for an answer that never comes.
TEST(StatfsWithin, ARequestEndedByAFailureLeavesNoCallBehind) {
  testsupport::HungSystem system;
  system.hung = {"/fail/hung"};
  system.answers["/fail/a"] = FsStats{1024, 4, 1, 1, 0, 0};
  system.answers["/fail/b"] = FsStats{1024, 8, 1, 1, 0, 0};
  {
    testsupport::ThreadLanes failing(&SecondLaneFails::make);
    // The first lane stalls on the hung path; the rest needs a second one.
    EXPECT_THROW(statfsEachWithin({"/fail/hung", "/fail/a", "/fail/b"}, system, 2000ms),
                 std::runtime_error);
  }
  EXPECT_EQ(statfsCallsUnderWay(), 1u);
  EXPECT_EQ(statfsSlotsTaken(), 1u);
  const auto began = std::chrono::steady_clock::now();
  auto answers = statfsEachWithin({"/fail/hung", "/fail/a", "/fail/b"}, system, 60000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30000ms);
  ASSERT_FALSE(answers[0].ok());
  EXPECT_EQ(answers[0].error().message, "statfs timed out earlier and has not returned yet");
  ASSERT_TRUE(answers[1].ok() && answers[2].ok());
  EXPECT_EQ(answers[2]->blocks, 8u);
  EXPECT_EQ(system.callsOf("/fail/hung"), 1);
  EXPECT_EQ(system.callsOf("/fail/a"), 1);
}

// A lane that ends before it begins a call, as a helper that dies in the
// dynamic loader does.
class DeadLane final : public StatfsLane {
 public:
  DeadLane() : eventFd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~DeadLane() override { ::close(eventFd_); }
  Status start(const std::vector<std::string>& paths) override {
    progress_.reset(static_cast<std::uint32_t>(paths.size()));
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(eventFd_, &one, sizeof one);
    return okStatus();
  }
  int doneFd() const override { return eventFd_; }
  bool takeDone() override { return false; }
  LaneProgress& progress() override { return progress_; }
  Result<FsStats> answer(std::size_t) const override { return Error{"never answered"}; }
  void abandon() override {}
  bool ended() override { return true; }
  std::string endedHow() override { return "ended: exit status 127"; }
  bool reusable() const override { return false; }

  static std::shared_ptr<StatfsLane> make(const System&) {
    ++made;
    return std::make_shared<DeadLane>();
  }
  static inline int made = 0;

 private:
  const int eventFd_;
  LaneProgress progress_;
};

// Every path fails with how the lane ended, and no lane after lane is
// started to die the same way.
TEST(StatfsWithin, ALaneThatDiesAtStartFailsItsCallsWithHowItEnded) {
  testsupport::HungSystem system;
  testsupport::ThreadLanes dead(&DeadLane::make);
  auto answers = statfsEachWithin({"/dead/1", "/dead/2", "/dead/3"}, system, 5000ms);
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, "statfs not started: helper ended: exit status 127");
  }
  EXPECT_EQ(DeadLane::made, 1);
  EXPECT_EQ(statfsCallsUnderWay(), 0u);
  EXPECT_EQ(statfsSlotsTaken(), 0u);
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

// A System whose statfs throws for one path (on thread lanes).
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

 private:
  testsupport::ThreadLanes lanes_;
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
