#include "sysreadings/statfs/bounded_statfs.hpp"

#include <poll.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sysreadings/statfs/lane_pool.hpp"

namespace bv::sys {
namespace {

using Clock = std::chrono::steady_clock;

std::string durationText(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + "s";
  return std::to_string(deadline.count()) + "ms";
}

Error timedOutAfter(std::chrono::milliseconds deadline) {
  return Error{"statfs timed out after " + durationText(deadline)};
}

// `answered`: by its lane, which tells that the path answers.
void settle(const CallPtr& call, Result<FsStats> answer, bool answered) noexcept {
  registry().finish(*call, answered);
  call->settle(std::move(answer));
}

void drop(const CallPtr& call) noexcept {
  registry().finish(*call, false);
  call->drop();
}

// The calls a request makes itself, all within one deadline. They run in
// order on one lane (one hand-off for all: a wake-up costs more than a
// statfs). When the lane makes no progress for a stall's time, the call
// under way may hang: the calls after it go to a fresh lane at once, while
// the stalled one keeps the rest of the deadline to answer. At the
// deadline every call still under way is given up on, its lane abandoned.
// However it ends, a failure included, every call is settled, dropped or
// left hanging, and every lane's slot given back or kept by its hanging
// call.
class OwnCalls {
 public:
  // Room for `calls` calls, so that taking them cannot fail.
  OwnCalls(std::size_t calls, const System& system, std::chrono::milliseconds deadline)
      : system_(system),
        deadline_(deadline),
        giveUpAt_(Clock::now() + deadline),
        stall_(std::max(deadline / 20, std::chrono::milliseconds(1))) {
    queue_.reserve(calls);
  }
  ~OwnCalls() { giveUp(); }
  OwnCalls(const OwnCalls&) = delete;
  OwnCalls& operator=(const OwnCalls&) = delete;

  void adopt(CallPtr call) noexcept { queue_.push_back(std::move(call)); }

  void run() {
    startNext();
    while (!active_.empty() && Clock::now() < giveUpAt_) {
      waitForLanes();
      const auto now = Clock::now();
      for (size_t i = 0; i < active_.size();) {
        Running& running = active_[i];
        const bool newest = i + 1 == active_.size();
        if (collect(running) && newest) lastProgress_ = now;
        if (ready_[i]) {
          finish(running);
          active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
          ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        if (newest && !running.closed && now - lastProgress_ >= stall_) {
          // A lane that has not begun a call is slow to start, not stuck on
          // a mount: another would be no faster, and would take a slot more.
          if (running.lane->progress().taken.load(std::memory_order_acquire) == 0) {
            lastProgress_ = now;
          } else {
            handOnRest(running);
          }
        }
        ++i;
      }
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
    LaneSlot slot;
  };

  // Starts the next calls of the queue on a lane, if a slot is free; a lane
  // that fails to start is tried once more with another.
  void startNext() {
    while (!queue_.empty()) {
      active_.reserve(active_.size() + 1);  // so that the lane, once started, is kept
      LaneSlot slot = slotForQueue();
      if (!slot) return;
      const std::size_t count = std::min(queue_.size(), StatfsLane::kCapacity);
      const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(count);
      std::vector<CallPtr> calls(queue_.begin(), end);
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
      if (!started) {
        for (const CallPtr& call : calls) settle(call, started.error(), false);
        queue_.erase(queue_.begin(), end);
        continue;
      }
      active_.push_back(Running{std::move(lane), std::move(calls), 0, count, false, std::move(slot)});
      queue_.erase(queue_.begin(), end);
      lastProgress_ = Clock::now();
      return;
    }
  }

  // A slot for the queue's next lane. At the cap for paths not known to
  // answer, those are refused, and the rest may use the slots kept for
  // paths that answered; past those all are refused.
  LaneSlot slotForQueue() {
    if (LaneSlot slot = registry().takeSlot(false)) return slot;
    refuse([](const Call& call) { return !call.trusted; });
    if (queue_.empty()) return LaneSlot();
    if (LaneSlot slot = registry().takeSlot(true)) return slot;
    refuse([](const Call&) { return true; });
    return LaneSlot();
  }

  template <class Which>
  void refuse(Which which) {
    const Error tooMany{"too many statfs calls hanging"};
    for (const CallPtr& call : queue_) {
      if (which(*call)) settle(call, tooMany, false);
    }
    std::erase_if(queue_, [&](const CallPtr& call) { return which(*call); });
  }

  // Until a lane's batch is over, the deadline, or the newest lane's stall.
  void waitForLanes() {
    auto wakeAt = giveUpAt_;
    if (!active_.back().closed) wakeAt = std::min(wakeAt, lastProgress_ + stall_);
    std::vector<pollfd> fds;
    fds.reserve(active_.size());
    for (const Running& running : active_) fds.push_back({running.lane->doneFd(), POLLIN, 0});
    ready_.assign(active_.size(), false);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now());
    const int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()),
                          static_cast<int>(std::max<long long>(0, left.count())));
    if (rc <= 0) return;  // EINTR: looked at again by the caller's loop
    for (size_t i = 0; i < fds.size(); ++i) ready_[i] = fds[i].revents != 0;
  }

  // Settles the calls answered since last time; true if there were any.
  bool collect(Running& running) {
    const std::size_t answered =
        running.lane->progress().answered.load(std::memory_order_acquire);
    const std::size_t before = running.settled;
    for (; running.settled < std::min(answered, running.begun); ++running.settled) {
      settle(running.calls[running.settled], running.lane->answer(running.settled), true);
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
      running.slot.release();
      return;
    }
    const std::size_t first = std::min<std::size_t>(running.lane->progress().close(), running.begun);
    if (first == 0 && running.lane->progress().answered.load(std::memory_order_acquire) == 0) {
      failAll(running);
    } else {
      const Error unanswered{"statfs not answered: its helper process ended"};
      for (; running.settled < first; ++running.settled) {
        settle(running.calls[running.settled], unanswered, false);
      }
      takeBack(running, first);
    }
    running.slot.release();
  }

  // The lane ended before it began a call: its helper died as it started
  // (the loader found no library, say). The calls left fail with how it
  // ended, rather than have lane after lane die the same way.
  void failAll(Running& running) {
    if (running.settled == running.begun && queue_.empty()) return;
    const Error failed{"statfs not started: helper " + running.lane->endedHow()};
    for (; running.settled < running.begun; ++running.settled) {
      settle(running.calls[running.settled], failed, false);
    }
    for (const CallPtr& call : queue_) settle(call, failed, false);
    queue_.clear();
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
  // it can begin unseen. Allocates nothing it can't do without: it also
  // runs when a failure ends the request.
  void giveUp() noexcept {
    for (Running& running : active_) {
      const std::size_t first = std::min<std::size_t>(running.lane->progress().close(), running.begun);
      try {
        collect(running);
      } catch (...) {
        // Not read: those calls are dropped below, and read afresh next time.
      }
      if (running.settled < first && running.lane->progress().answered.load() <= running.settled) {
        // The call under way (there is one at most) hangs, with its slot.
        running.lane->abandon();
        registry().hangs(running.calls[running.settled], running.lane, running.settled,
                         std::move(running.slot));
        ++running.settled;
      }
      // Else its batch is over but not signalled yet: not idle, let go.
      for (std::size_t i = running.settled; i < running.begun; ++i) drop(running.calls[i]);
    }
    active_.clear();
    for (const CallPtr& call : queue_) drop(call);
    queue_.clear();
  }

  std::vector<CallPtr> queue_;   // not begun yet, in order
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
  if (!call.changed.wait_until(lock, giveUpAt,
                               [&] { return call.answer || call.hanging || call.dropped; })) {
    return timedOutAfter(deadline);
  }
  if (call.answer) return *call.answer;
  if (call.hanging) return Error{"statfs timed out earlier and has not returned yet"};
  return timedOutAfter(deadline);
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
  std::vector<Result<FsStats>> answers;
  answers.reserve(paths.size());
  {
    OwnCalls own(paths.size(), system, deadline);
    for (const std::string& path : paths) {
      auto joined = registry().join(path);
      if (!joined) {
        pending.push_back({joined.error(), nullptr, false});
        continue;
      }
      // Taken before anything else can fail: from here on `own` settles it.
      if (joined->fresh) own.adopt(joined->call);
      pending.push_back({std::nullopt, std::move(joined->call), joined->fresh});
    }
    own.run();
  }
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
  return registry().calls();
}

std::size_t statfsSlotsTaken() {
  registry().sweep();
  return registry().slotsTaken();
}

}  // namespace bv::sys
