#include "sysreadings/bounded_statfs.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace bv::sys {
namespace {

using Clock = std::chrono::steady_clock;

// One statfs under way; its answer is shared by everyone waiting for it.
struct Call {
  Clock::time_point started = Clock::now();
  std::atomic<bool> timedOut{false};  // someone gave up on it: the path hangs
  std::mutex mutex;
  std::condition_variable answered;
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
      if (running.timedOut || Clock::now() - running.started >= deadline) {
        return Error{"statfs timed out earlier and has not returned yet"};
      }
      return Joined{found->second, false};
    }
    if (calls_.size() >= kMaxStatfsCalls) return Error{"too many statfs calls hanging"};
    auto call = std::make_shared<Call>();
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

// Hands the call to a worker; fails when no thread can be had.
Status startWorker(const std::string& path, const System& system, std::shared_ptr<Call> call) {
  return workers().run([path, &system, call = std::move(call)] {
    Result<FsStats> stats = system.statfs(path);
    registry().finish(path, call.get());
    std::lock_guard lock(call->mutex);
    call->answer.emplace(std::move(stats));
    call->answered.notify_all();
  });
}

}  // namespace

Result<FsStats> statfsWithin(const std::string& path, const System& system,
                             std::chrono::milliseconds deadline) {
  auto joined = registry().join(path, deadline);
  if (!joined) return joined.error();
  std::shared_ptr<Call> call = joined->call;
  if (joined->fresh) {
    if (auto started = startWorker(path, system, call); !started) {
      registry().finish(path, call.get());
      return started.error();
    }
  }
  std::unique_lock lock(call->mutex);
  if (!call->answered.wait_until(lock, call->started + deadline,
                                 [&] { return call->answer.has_value(); })) {
    call->timedOut = true;
    return Error{"statfs timed out after " + durationText(deadline)};
  }
  return *call->answer;
}

std::size_t statfsCallsUnderWay() { return registry().size(); }

}  // namespace bv::sys
