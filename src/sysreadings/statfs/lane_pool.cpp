#include "sysreadings/statfs/lane_pool.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#include "common/errors.hpp"
#include "sysreadings/statfs/statfs_helper.hpp"

namespace bv::sys {
namespace {

// Idle helpers kept for the next requests, so that none is spawned per
// request. Two, not one per blocking thread: the statfs calls of a request
// take a fraction of a millisecond, so more than two rarely overlap, and
// each idle helper holds 0.4 MiB (0.8 for the static agent, whose
// relocated pages are its own) against 2 MiB for all of them.
constexpr std::size_t kIdleHelpers = 2;

struct IdleHelpers {
  std::mutex mutex;
  std::vector<std::shared_ptr<StatfsLane>> lanes;
};

// Never destroyed: lanes may be given back while the process exits.
IdleHelpers& idleHelpers() {
  static IdleHelpers* idle = new IdleHelpers;
  return *idle;
}

std::atomic<LaneMaker> laneMaker{nullptr};

}  // namespace

LaneMaker setLaneMakerForTesting(LaneMaker maker) { return laneMaker.exchange(maker); }

Result<std::shared_ptr<StatfsLane>> takeLane(const System& system) {
  if (LaneMaker maker = laneMaker.load()) {
    try {
      return maker(system);
    } catch (const std::bad_alloc&) {
      return Error{"statfs not started: " + errnoText(ENOMEM)};
    }
  }
  IdleHelpers& idle = idleHelpers();
  {
    std::lock_guard lock(idle.mutex);
    while (!idle.lanes.empty()) {
      std::shared_ptr<StatfsLane> lane = std::move(idle.lanes.back());
      idle.lanes.pop_back();
      // Killed from outside meanwhile. (The parent-death signal follows the
      // thread that spawned the helper, not the process; helpers are
      // spawned from the blocking pool's threads, which never end while
      // the agent runs, so it is not that.)
      if (!lane->ended()) return lane;
    }
  }
  return startStatfsHelper();
}

void giveBackLane(std::shared_ptr<StatfsLane> lane) {
  if (!lane->reusable()) return;
  IdleHelpers& idle = idleHelpers();
  std::lock_guard lock(idle.mutex);
  if (idle.lanes.size() < kIdleHelpers) idle.lanes.push_back(std::move(lane));
}

}  // namespace bv::sys
