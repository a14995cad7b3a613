#include "sysreadings/bounded_statfs.hpp"

#include <atomic>
#include <condition_variable>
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

  void finish(const std::string& path) {
    std::lock_guard lock(mutex_);
    calls_.erase(path);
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

std::string durationText(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + "s";
  return std::to_string(deadline.count()) + "ms";
}

// Starts the worker that answers `call`; fails when no thread can be had.
Status startWorker(const std::string& path, const System& system, std::shared_ptr<Call> call) {
  try {
    std::thread([path, &system, call = std::move(call)] {
      Result<FsStats> stats = system.statfs(path);
      registry().finish(path);
      std::lock_guard lock(call->mutex);
      call->answer.emplace(std::move(stats));
      call->answered.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    return Error{std::string("statfs not started: ") + error.what()};
  }
  return okStatus();
}

}  // namespace

Result<FsStats> statfsWithin(const std::string& path, const System& system,
                             std::chrono::milliseconds deadline) {
  auto joined = registry().join(path, deadline);
  if (!joined) return joined.error();
  std::shared_ptr<Call> call = joined->call;
  if (joined->fresh) {
    if (auto started = startWorker(path, system, call); !started) {
      registry().finish(path);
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
