#pragma once
// Lanes on threads for the tests' Systems: the statfs calls of a batch run
// on a thread of their own and call the fake System's statfs, as a helper
// process calls the kernel's. ThreadLanes puts them in place of helpers for
// as long as it lives; the tests' Systems hold one.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "sysreadings/statfs/lane_pool.hpp"
#include "sysreadings/statfs/statfs_lane.hpp"

namespace bv::testsupport {

// One thread per batch: cost does not matter here.
class ThreadLane final : public sys::StatfsLane {
 public:
  explicit ThreadLane(const sys::System& system) : shared_(std::make_shared<Shared>(system)) {}

  Status start(const std::vector<std::string>& paths) override {
    if (shared_->eventFd < 0) return Error{"statfs not started: " + errnoText(shared_->eventErr)};
    shared_->paths = paths;
    shared_->answers.assign(paths.size(), std::nullopt);
    shared_->progress.reset(static_cast<std::uint32_t>(paths.size()));
    try {
      std::thread([shared = shared_] { run(*shared); }).detach();
    } catch (const std::system_error& error) {
      return Error{std::string("statfs not started: ") + error.what()};
    }
    return okStatus();
  }

  int doneFd() const override { return shared_->eventFd; }

  bool takeDone() override {
    std::uint64_t signals;
    return ::read(shared_->eventFd, &signals, sizeof signals) == sizeof signals &&
           !shared_->failed.load(std::memory_order_acquire);
  }

  sys::LaneProgress& progress() override { return shared_->progress; }

  Result<sys::FsStats> answer(std::size_t index) const override { return *shared_->answers[index]; }

  void abandon() override {}  // a thread can't be stopped; it ends when its call returns
  bool ended() override { return shared_->ended.load(std::memory_order_acquire); }
  std::string endedHow() override { return "ended: its thread failed"; }
  bool reusable() const override { return false; }

  static std::shared_ptr<sys::StatfsLane> make(const sys::System& system) {
    return std::make_shared<ThreadLane>(system);
  }

 private:
  struct Shared {
    explicit Shared(const sys::System& target)
        : system(target), eventFd(::eventfd(0, EFD_CLOEXEC)), eventErr(errno) {}
    ~Shared() {
      if (eventFd >= 0) ::close(eventFd);
    }
    const sys::System& system;
    const int eventFd;
    const int eventErr;
    sys::LaneProgress progress;
    std::vector<std::string> paths;
    std::vector<std::optional<Result<sys::FsStats>>> answers;
    std::atomic<bool> ended{false};
    std::atomic<bool> failed{false};
  };

  // Whatever the System throws answers that path, as a failed call would.
  static Result<sys::FsStats> guardedStatfs(const sys::System& system, const std::string& path) {
    try {
      return system.statfs(path);
    } catch (const std::bad_alloc&) {
      return Error{errnoText(ENOMEM)};
    } catch (const std::exception& error) {
      return Error{error.what()};
    }
  }

  static void run(Shared& shared) {
    std::uint32_t index;
    try {
      while (shared.progress.takeNext(index)) {
        shared.answers[index] = guardedStatfs(shared.system, shared.paths[index]);
        shared.progress.answered.store(index + 1, std::memory_order_release);
      }
    } catch (...) {
      // Storing the answer failed: the lane ends, as a helper that died.
      shared.failed.store(true, std::memory_order_release);
    }
    shared.ended.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(shared.eventFd, &one, sizeof one);
  }

  std::shared_ptr<Shared> shared_;
};

// Lanes from `maker` while it lives (thread lanes unless told), then
// whatever was there before.
class ThreadLanes {
 public:
  explicit ThreadLanes(sys::LaneMaker maker = &ThreadLane::make)
      : before_(sys::setLaneMakerForTesting(maker)) {}
  ~ThreadLanes() { sys::setLaneMakerForTesting(before_); }
  ThreadLanes(const ThreadLanes&) = delete;
  ThreadLanes& operator=(const ThreadLanes&) = delete;

 private:
  const sys::LaneMaker before_;
};

}  // namespace bv::testsupport
