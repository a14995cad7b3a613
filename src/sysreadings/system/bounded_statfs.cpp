#include "sysreadings/system/bounded_statfs.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sysreadings/system/lane_pool.hpp"

namespace bv::sys {
namespace {

using Clock = std::chrono::steady_clock;

// One statfs under way; its answer is shared by every request that asks
// for its path meanwhile.
struct Call {
  explicit Call(std::string target) : path(std::move(target)) {}

  void settle(Result<FsStats> stats) {
    {
      std::lock_guard lock(mutex);
      answer.emplace(std::move(stats));
    }
    changed.notify_all();
  }
  void markHanging() {
    {
      std::lock_guard lock(mutex);
      hanging = true;
    }
    changed.notify_all();
  }

  const std::string path;
  std::mutex mutex;
  std::condition_variable changed;  // answered, or found hanging
  std::optional<Result<FsStats>> answer;
  bool hanging = false;                   // under `mutex`, for those who wait
  std::atomic<bool> givenUp{false};       // set with the registry's lock held
};

using CallPtr = std::shared_ptr<Call>;

class CallRegistry {
 public:
  // The call for `path`, started by this caller (`fresh`) or joined.
  struct Joined {
    CallPtr call;
    bool fresh = false;
  };

  Result<Joined> join(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto found = calls_.find(path); found != calls_.end()) {
      if (found->second->givenUp) {
        return Error{"statfs timed out earlier and has not returned yet"};
      }
      return Joined{found->second, false};
    }
    if (hanging_.size() >= kMaxStatfsCalls) return Error{"too many statfs calls hanging"};
    auto call = std::make_shared<Call>(path);
    calls_.emplace(path, call);
    return Joined{std::move(call), true};
  }

  // Forgets `call`, unless a newer call for the path has taken its place.
  void finish(const Call* call) {
    std::lock_guard lock(mutex_);
    forget(call);
  }

  // Given up on: the call (the lane's call `index`) stays under way, and
  // counts as hanging, until it has returned or its lane has ended. Until
  // then its path fails at once.
  void hangs(const CallPtr& call, std::shared_ptr<StatfsLane> lane, std::size_t index) {
    {
      std::lock_guard lock(mutex_);
      call->givenUp = true;
      hanging_.push_back({call, std::move(lane), index});
    }
    call->markHanging();
  }

  // Forgets the hanging calls that have returned since (their paths answer
  // again) or whose lanes have ended. Nobody waits for them: the lane
  // stays in the call, off every request's path.
  void sweep() {
    std::vector<Hanging> over;  // let go after the lock: a helper is stopped then
    std::lock_guard lock(mutex_);
    auto returned = std::stable_partition(hanging_.begin(), hanging_.end(),
                                          [](Hanging& hanging) { return !hanging.returned(); });
    for (auto it = returned; it != hanging_.end(); ++it) {
      forget(it->call.get());
      over.push_back(std::move(*it));
    }
    hanging_.erase(returned, hanging_.end());
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  struct Hanging {
    bool returned() const {
      return lane->progress().answered.load(std::memory_order_acquire) > index || lane->ended();
    }

    CallPtr call;
    std::shared_ptr<StatfsLane> lane;
    std::size_t index = 0;
  };

  void forget(const Call* call) {
    if (auto found = calls_.find(call->path); found != calls_.end() && found->second.get() == call) {
      calls_.erase(found);
    }
  }

  mutable std::mutex mutex_;
  std::map<std::string, CallPtr> calls_;
  std::vector<Hanging> hanging_;
};

// Never destroyed: a hung lane may still end while the process exits.
CallRegistry& registry() {
  static CallRegistry* calls = new CallRegistry;
  return *calls;
}

std::string durationText(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + "s";
  return std::to_string(deadline.count()) + "ms";
}

Error timedOutAfter(std::chrono::milliseconds deadline) {
  return Error{"statfs timed out after " + durationText(deadline)};
}

void settle(const CallPtr& call, Result<FsStats> answer) {
  registry().finish(call.get());
  call->settle(std::move(answer));
}

// The calls a request makes itself, all within one deadline. They run in
// order on one lane (one hand-off for all: a wake-up costs more than a
// statfs). When the lane makes no progress for a stall's time, the call
// under way may hang: the calls after it go to a fresh lane at once, while
// the stalled one keeps the rest of the deadline to answer. At the
// deadline every call still under way is given up on, its lane abandoned.
class OwnCalls {
 public:
  OwnCalls(std::deque<CallPtr> calls, const System& system, std::chrono::milliseconds deadline)
      : queue_(std::move(calls)),
        system_(system),
        deadline_(deadline),
        giveUpAt_(Clock::now() + deadline),
        stall_(std::max(deadline / 20, std::chrono::milliseconds(1))) {}

  void run() {
    startNext();
    while (!active_.empty() && Clock::now() < giveUpAt_) {
      waitForLanes();
      const auto now = Clock::now();
      std::vector<Running> still;
      for (size_t i = 0; i < active_.size(); ++i) {
        Running& running = active_[i];
        const bool newest = i + 1 == active_.size();
        if (collect(running) && newest) lastProgress_ = now;
        if (ready_[i]) {
          finish(running);
          continue;
        }
        if (newest && !running.closed && now - lastProgress_ >= stall_) handOnRest(running);
        still.push_back(std::move(running));
      }
      active_ = std::move(still);
      // The open lane was closed or is over: the queue needs another.
      if (!queue_.empty() && (active_.empty() || active_.back().closed)) startNext();
    }
    giveUp();
  }

 private:
  struct Running {
    std::shared_ptr<StatfsLane> lane;
    std::vector<CallPtr> calls;  // in lane order
    std::size_t settled = 0;     // answers taken
    std::size_t begun = 0;       // calls the lane may make (fewer once closed)
    bool closed = false;
  };

  // Starts the next calls of the queue on a lane; a lane that fails to
  // start is tried once more with another.
  void startNext() {
    while (!queue_.empty()) {
      const std::size_t count = std::min(queue_.size(), StatfsLane::kCapacity);
      std::vector<CallPtr> calls(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
      std::vector<std::string> paths;
      paths.reserve(count);
      for (const CallPtr& call : calls) paths.push_back(call->path);
      Status started = Error{""};
      std::shared_ptr<StatfsLane> lane;
      for (int attempt = 0; attempt < 2 && !started; ++attempt) {
        auto taken = takeLane(system_);
        if (!taken) {
          started = taken.error();
          break;
        }
        lane = std::move(taken).value();
        started = lane->start(paths);
      }
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
      if (!started) {
        for (const CallPtr& call : calls) settle(call, started.error());
        continue;
      }
      active_.push_back(Running{std::move(lane), std::move(calls), 0, count, false});
      lastProgress_ = Clock::now();
      return;
    }
  }

  // Until a lane's batch is over, the deadline, or the newest lane's stall.
  void waitForLanes() {
    auto wakeAt = giveUpAt_;
    if (!active_.back().closed) wakeAt = std::min(wakeAt, lastProgress_ + stall_);
    std::vector<pollfd> fds;
    for (const Running& running : active_) fds.push_back({running.lane->doneFd(), POLLIN, 0});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now());
    const int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(std::max<long long>(0, left.count())));
    ready_.assign(active_.size(), false);
    if (rc <= 0) return;  // EINTR: looked at again by the caller's loop
    for (size_t i = 0; i < fds.size(); ++i) ready_[i] = fds[i].revents != 0;
  }

  // Settles the calls answered since last time; true if there were any.
  bool collect(Running& running) {
    const std::size_t answered =
        running.lane->progress().answered.load(std::memory_order_acquire);
    const std::size_t before = running.settled;
    for (; running.settled < std::min(answered, running.begun); ++running.settled) {
      settle(running.calls[running.settled], running.lane->answer(running.settled));
    }
    return running.settled > before;
  }

  // The lane's batch is over: back to the idle lanes. A lane that ended by
  // itself leaves its call under way unanswered, and the calls it never
  // began to the queue.
  void finish(Running& running) {
    const bool done = running.lane->takeDone();
    collect(running);
    if (done) {
      giveBackLane(running.lane);
    } else {
      const std::size_t first = running.lane->progress().close();
      const std::size_t begun = std::min<std::size_t>(first, running.begun);
      for (std::size_t i = running.settled; i < begun; ++i) {
        settle(running.calls[i], Error{"statfs not answered: its helper process ended"});
      }
      takeBack(running, begun);
    }
  }

  // The calls from `first` on were never begun: to the front of the queue.
  void takeBack(Running& running, std::size_t first) {
    if (first >= running.begun) return;
    queue_.insert(queue_.begin(), running.calls.begin() + static_cast<std::ptrdiff_t>(first),
                  running.calls.begin() + static_cast<std::ptrdiff_t>(running.begun));
    running.begun = first;
  }

  void handOnRest(Running& running) {
    takeBack(running, running.lane->progress().close());
    running.closed = true;
  }

  // The lane is closed before its answers are read: a call it answers
  // meanwhile is then either read or the one left hanging, and none after
  // it can begin unseen.
  void giveUp() {
    for (Running& running : active_) {
      takeBack(running, running.lane->progress().close());
      collect(running);
      if (running.settled < running.begun) {
        // The call under way (there is one at most) hangs.
        running.lane->abandon();
        registry().hangs(running.calls[running.settled], running.lane, running.settled);
      }
      // Else its batch is over but not signalled yet: not idle, let go.
    }
    active_.clear();
    for (const CallPtr& call : queue_) settle(call, timedOutAfter(deadline_));
    queue_.clear();
  }

  std::deque<CallPtr> queue_;  // not begun yet
  std::vector<Running> active_;  // the newest last; only it may be open
  std::vector<bool> ready_;
  const System& system_;
  const std::chrono::milliseconds deadline_;
  const Clock::time_point giveUpAt_;
  const std::chrono::milliseconds stall_;
  Clock::time_point lastProgress_;  // of the newest lane
};

// The answer of a call another request makes, within our own deadline.
Result<FsStats> awaitJoined(Call& call, Clock::time_point giveUpAt,
                            std::chrono::milliseconds deadline) {
  std::unique_lock lock(call.mutex);
  if (!call.changed.wait_until(lock, giveUpAt, [&] { return call.answer || call.hanging; })) {
    return timedOutAfter(deadline);
  }
  if (call.answer) return *call.answer;
  return Error{"statfs timed out earlier and has not returned yet"};
}

// The answer of one of our own calls, after OwnCalls::run.
Result<FsStats> ownAnswer(Call& call, std::chrono::milliseconds deadline) {
  std::lock_guard lock(call.mutex);
  if (call.answer) return *call.answer;
  return timedOutAfter(deadline);
}

// One path of a request: refused at once, or a call to wait for.
struct Pending {
  std::optional<Error> refused;
  CallPtr call;
  bool fresh = false;
};

}  // namespace

std::vector<Result<FsStats>> statfsEachWithin(const std::vector<std::string>& paths,
                                              const System& system,
                                              std::chrono::milliseconds deadline) {
  const auto giveUpAt = Clock::now() + deadline;
  registry().sweep();
  std::vector<Pending> pending;
  pending.reserve(paths.size());
  std::deque<CallPtr> fresh;
  for (const std::string& path : paths) {
    auto joined = registry().join(path);
    if (!joined) {
      pending.push_back({joined.error(), nullptr, false});
      continue;
    }
    if (joined->fresh) fresh.push_back(joined->call);
    pending.push_back({std::nullopt, std::move(joined->call), joined->fresh});
  }
  OwnCalls(std::move(fresh), system, deadline).run();

  std::vector<Result<FsStats>> answers;
  answers.reserve(paths.size());
  for (const Pending& path : pending) {
    if (path.refused) {
      answers.emplace_back(*path.refused);
    } else if (path.fresh) {
      answers.push_back(ownAnswer(*path.call, deadline));
    } else {
      answers.push_back(awaitJoined(*path.call, giveUpAt, deadline));
    }
  }
  return answers;
}

Result<FsStats> statfsWithin(const std::string& path, const System& system,
                             std::chrono::milliseconds deadline) {
  return std::move(statfsEachWithin({path}, system, deadline).front());
}

std::size_t statfsCallsUnderWay() {
  registry().sweep();
  return registry().size();
}

}  // namespace bv::sys
