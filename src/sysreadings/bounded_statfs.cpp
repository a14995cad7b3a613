#include "sysreadings/bounded_statfs.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace bv::sys {
namespace {

using Clock = std::chrono::steady_clock;

// One statfs under way; its answer is shared by everyone waiting for it.
struct Call {
  explicit Call(std::string target) : path(std::move(target)) {}

  bool started() const { return startedAt.load() != kNotStarted; }
  bool ranLongerThan(std::chrono::milliseconds deadline) const {
    const Clock::rep at = startedAt.load();
    return at != kNotStarted && Clock::now() - Clock::time_point(Clock::duration(at)) >= deadline;
  }

  void markStarted() {
    {
      std::lock_guard lock(mutex);
      startedAt = Clock::now().time_since_epoch().count();
    }
    changed.notify_all();
  }
  void settle(Result<FsStats> stats) {
    {
      std::lock_guard lock(mutex);
      answer.emplace(std::move(stats));
    }
    changed.notify_all();
  }

  static constexpr Clock::rep kNotStarted = std::numeric_limits<Clock::rep>::min();
  const std::string path;
  std::atomic<bool> claimed{false};   // taken up by a worker, or dropped
  std::atomic<bool> timedOut{false};  // someone gave up on it: the path hangs
  std::atomic<Clock::rep> startedAt{kNotStarted};
  std::mutex mutex;
  std::condition_variable changed;  // started or answered
  std::optional<Result<FsStats>> answer;
};

class CallRegistry {
 public:
  // The call for `path`, started by this caller (`fresh`) or joined.
  struct Joined {
    std::shared_ptr<Call> call;
    bool fresh = false;
  };

  Result<Joined> join(const std::string& path, std::chrono::milliseconds deadline) {
    std::lock_guard lock(mutex_);
    if (auto found = calls_.find(path); found != calls_.end()) {
      const Call& running = *found->second;
      if (running.timedOut || running.ranLongerThan(deadline)) {
        return Error{"statfs timed out earlier and has not returned yet"};
      }
      return Joined{found->second, false};
    }
    if (calls_.size() >= kMaxStatfsCalls) return Error{"too many statfs calls hanging"};
    auto call = std::make_shared<Call>(path);
    calls_.emplace(path, call);
    return Joined{std::move(call), true};
  }

  // Forgets `call`, unless a newer call for the path has taken its place.
  void finish(const std::string& path, const Call* call) {
    std::lock_guard lock(mutex_);
    if (auto found = calls_.find(path); found != calls_.end() && found->second.get() == call) {
      calls_.erase(found);
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

// Never destroyed: a hung worker may still finish while the process exits.
CallRegistry& registry() {
  static CallRegistry* calls = new CallRegistry;
  return *calls;
}

// Worker threads that park between calls, so a status request does not pay
// for starting a thread per mount. A worker idle for kLinger ends; one that
// hangs in statfs is simply not idle, and a new worker takes the next call.
class Workers {
 public:
  // Fails only when a needed thread cannot be started.
  Status run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      lock.unlock();  // the woken worker must not find the lock still held
      wake_.notify_one();
      return okStatus();
    }
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error& error) {
      jobs_.pop_back();
      return Error{std::string("statfs not started: ") + error.what()};
    }
    return okStatus();
  }

 private:
  // Long enough to carry a busy stretch, short enough that a quiet agent
  // holds no extra threads.
  static constexpr auto kLinger = std::chrono::seconds(2);

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool woken = wake_.wait_for(lock, kLinger, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
};

Workers& workers() {
  static Workers* pool = new Workers;
  return *pool;
}

std::string durationText(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + "s";
  return std::to_string(deadline.count()) + "ms";
}

using Calls = std::vector<std::shared_ptr<Call>>;

// Runs the calls one after the other, passing over those another worker
// has taken up since.
void runCalls(const Calls& calls, const System& system) {
  for (const auto& call : calls) {
    if (call->claimed.exchange(true)) continue;
    call->markStarted();
    Result<FsStats> stats = system.statfs(call->path);
    registry().finish(call->path, call.get());
    call->settle(std::move(stats));
  }
}

// Hands the calls to a worker; when no thread can be had, they all fail.
void handOver(Calls calls, const System& system) {
  if (calls.empty()) return;
  Status started = workers().run([calls, &system] { runCalls(calls, system); });
  if (started) return;
  for (const auto& call : calls) {
    if (call->claimed.exchange(true)) continue;
    registry().finish(call->path, call.get());
    call->settle(started.error());
  }
}

Error timedOutAfter(std::chrono::milliseconds deadline) {
  return Error{"statfs timed out after " + durationText(deadline)};
}

// The call's answer, or a time-out `deadline` after it started. A call not
// yet started waits behind another path in its worker, which will be handed
// on at that path's deadline; so it gets two deadlines to start.
Result<FsStats> awaitAnswer(Call& call, std::chrono::milliseconds deadline, bool& gaveUp) {
  std::unique_lock lock(call.mutex);
  const auto startBy = Clock::now() + 2 * deadline;
  if (!call.changed.wait_until(lock, startBy, [&] { return call.started() || call.answer; })) {
    return timedOutAfter(deadline);
  }
  if (call.answer) return *call.answer;  // also a call dropped before it started
  const auto answerBy = Clock::time_point(Clock::duration(call.startedAt.load())) + deadline;
  if (!call.changed.wait_until(lock, answerBy, [&] { return call.answer.has_value(); })) {
    call.timedOut = true;
    gaveUp = true;
    return timedOutAfter(deadline);
  }
  return *call.answer;
}

// One path of a request: refused at once, or a call to wait for.
struct Pending {
  std::optional<Error> refused;
  std::shared_ptr<Call> call;
  bool fresh = false;
};

}  // namespace

std::vector<Result<FsStats>> statfsEachWithin(const std::vector<std::string>& paths,
                                              const System& system,
                                              std::chrono::milliseconds deadline) {
  std::vector<Pending> pending;
  pending.reserve(paths.size());
  Calls fresh;
  for (const std::string& path : paths) {
    auto joined = registry().join(path, deadline);
    if (!joined) {
      pending.push_back({joined.error(), nullptr, false});
      continue;
    }
    if (joined->fresh) fresh.push_back(joined->call);
    pending.push_back({std::nullopt, std::move(joined->call), joined->fresh});
  }
  handOver(fresh, system);

  std::vector<Result<FsStats>> answers;
  answers.reserve(paths.size());
  size_t freshSeen = 0;
  for (const Pending& path : pending) {
    if (path.refused) {
      answers.emplace_back(*path.refused);
      continue;
    }
    bool gaveUp = false;
    answers.push_back(awaitAnswer(*path.call, deadline, gaveUp));
    if (!path.fresh) continue;
    ++freshSeen;
    // Our worker hangs on this path: the paths after it go to another.
    if (gaveUp) handOver(Calls(fresh.begin() + static_cast<std::ptrdiff_t>(freshSeen), fresh.end()), system);
  }
  return answers;
}

Result<FsStats> statfsWithin(const std::string& path, const System& system,
                             std::chrono::milliseconds deadline) {
  return std::move(statfsEachWithin({path}, system, deadline).front());
}

std::size_t statfsCallsUnderWay() { return registry().size(); }

}  // namespace bv::sys
