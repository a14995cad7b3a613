/*
 * Hands out the calls of a statfs batch by index and runs them on a detached thread. start stores
 * the paths, resets the progress and launches the thread, which takes indexes one by one, stores
 * each answer and then publishes it through the answered count. When no index is left it sets
 * ended and signals the eventfd that doneFd exposes. Closing the progress stops further indexes
 * from being handed out, but not a call already running.
 */
#include "sysreadings/system/statfs_lane.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "common/errors.hpp"

namespace bv::sys {

void LaneProgress::reset(std::uint32_t calls) {
  count.store(calls, std::memory_order_relaxed);
  answered.store(0, std::memory_order_relaxed);
  // Stored last with release order, so a thread that acquires this 0 also sees the two stores
  // before it. It also reopens a progress that was closed.
  taken.store(0, std::memory_order_release);
}

bool LaneProgress::takeNext(std::uint32_t& index) {
  const std::uint32_t calls = count.load(std::memory_order_acquire);
  std::uint32_t next = taken.load(std::memory_order_acquire);
  while (next < calls) {
    // A failed exchange reloads next, so the loop tests the bound again. With a count of 3 the
    // takers get 0, 1 and 2, then false.
    if (taken.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel)) {
      index = next;
      return true;
    }
  }
  return false;
}

// Returns how many calls were handed out. With 5 calls and 2 taken it stores kClosed and returns
// 2, so indexes 2 to 4 never start. If all were taken it changes nothing and returns 5.
std::uint32_t LaneProgress::close() {
  const std::uint32_t calls = count.load(std::memory_order_acquire);
  std::uint32_t next = taken.load(std::memory_order_acquire);
  while (next < calls && !taken.compare_exchange_weak(next, kClosed, std::memory_order_acq_rel)) {
  }
  return next < calls ? next : calls;
}

namespace {

// A System's statfs on the lane's thread. Whatever it throws answers that
// path: nothing may end the process from a thread's edge.
Result<FsStats> guardedStatfs(const System& system, const std::string& path) {
  try {
    return system.statfs(path);
  } catch (const std::bad_alloc&) {
    return Error{errnoText(ENOMEM)};
  } catch (const std::exception& error) {
    return Error{error.what()};
  }
}

// One thread per batch, for Systems under test: cost does not matter there.
class ThreadLane final : public StatfsLane {
 public:
  explicit ThreadLane(const System& system) : shared_(std::make_shared<Shared>(system)) {}

  Status start(const std::vector<std::string>& paths) override {
    if (shared_->eventFd < 0) return Error{"statfs not started: " + errnoText(shared_->eventErr)};
    shared_->paths = paths;
    // Sized before the thread exists, so the vector never reallocates while answers are being
    // stored.
    shared_->answers.assign(paths.size(), std::nullopt);
    shared_->progress.reset(static_cast<std::uint32_t>(paths.size()));
    try {
      // The thread holds its own reference to the shared state, which therefore outlives the lane
      // if a call hangs. The System is held only by reference and must outlive the thread.
      std::thread([shared = shared_] { run(*shared); }).detach();
    } catch (const std::system_error& error) {
      return Error{std::string("statfs not started: ") + error.what()};
    }
    return okStatus();
  }

  int doneFd() const override { return shared_->eventFd; }

  bool takeDone() override {
    std::uint64_t signals;
    // The eventfd is a blocking one, so this waits unless doneFd is already readable.
    return ::read(shared_->eventFd, &signals, sizeof signals) == sizeof signals;
  }

  LaneProgress& progress() override { return shared_->progress; }

  // Valid only for an index whose answer was stored; an unanswered one is still empty.
  Result<FsStats> answer(std::size_t index) const override { return *shared_->answers[index]; }

  void abandon() override {}  // a thread can't be stopped; it ends when its call returns
  bool ended() override { return shared_->ended.load(std::memory_order_acquire); }
  bool reusable() const override { return false; }

 private:
  struct Shared {
    explicit Shared(const System& target)
        : system(target), eventFd(::eventfd(0, EFD_CLOEXEC)), eventErr(errno) {}
    ~Shared() {
      if (eventFd >= 0) ::close(eventFd);
    }
    const System& system;
    const int eventFd;
    const int eventErr;
    LaneProgress progress;
    std::vector<std::string> paths;
    std::vector<std::optional<Result<FsStats>>> answers;
    std::atomic<bool> ended{false};
  };

  static void run(Shared& shared) {
    std::uint32_t index;
    try {
      while (shared.progress.takeNext(index)) {
        shared.answers[index] = guardedStatfs(shared.system, shared.paths[index]);
        // Released after the answer is written: a reader that acquires 3 here may read answers 0
        // to 2.
        shared.progress.answered.store(index + 1, std::memory_order_release);
      }
    } catch (...) {
      // Storing the answer failed: the call stays unanswered, as a hung one.
    }
    // Set before the signal, so whoever the eventfd wakes finds ended already true.
    shared.ended.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(shared.eventFd, &one, sizeof one);
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<StatfsLane> makeThreadLane(const System& system) {
  return std::make_shared<ThreadLane>(system);
}

}  // namespace bv::sys
