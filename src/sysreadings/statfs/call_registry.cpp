/*
 * Keeps the record of statfs calls under way behind one mutex. join finds or creates the call for
 * a path, takeSlot claims a lane's place, and a call leaves through finish, or through hangs and a
 * later sweep. Requests wait on the Call itself, whose own mutex is not taken while the registry's
 * is held. A hanging call's slot comes back only when sweep runs.
 */
#include "sysreadings/statfs/call_registry.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace bv::sys {
namespace {

// Paths remembered as answering; beyond this many (mounts come and go on a
// host that runs containers) new ones are not, and count as untrusted.
constexpr std::size_t kRememberedPaths = 4096;

}  // namespace

void Call::settle(Result<FsStats> stats) noexcept {
  {
    std::lock_guard lock(mutex);
    answer.emplace(std::move(stats));
  }
  changed.notify_all();
}

void Call::markHanging() noexcept {
  {
    std::lock_guard lock(mutex);
    hanging = true;
  }
  changed.notify_all();
}

void Call::drop() noexcept {
  {
    std::lock_guard lock(mutex);
    dropped = true;
  }
  changed.notify_all();
}

LaneSlot::LaneSlot(LaneSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}

LaneSlot& LaneSlot::operator=(LaneSlot&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back first, or its count would stay taken for good.
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void LaneSlot::release() noexcept {
  // Clearing held_ as it is read makes a second release do nothing. giveBackSlot locks the
  // registry, so a held slot must not be released under that lock.
  if (std::exchange(held_, false)) registry().giveBackSlot();
}

// Reserved up front because hangs is noexcept: a push_back that failed to allocate there would end
// the process.
CallRegistry::CallRegistry() { hanging_.reserve(kMaxStatfsCalls); }

Result<CallRegistry::Joined> CallRegistry::join(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (auto found = calls_.find(path); found != calls_.end()) {
    if (found->second->givenUp) {
      return Error{"statfs timed out earlier and has not returned yet"};
    }
    return Joined{found->second, false};
  }
  auto call = std::make_shared<Call>(path, answered_.count(path) != 0);
  calls_.emplace(path, call);
  return Joined{std::move(call), true};
}

LaneSlot CallRegistry::takeSlot(bool trustedOnly) {
  std::lock_guard lock(mutex_);
  // With 56 slots taken, an untrusted batch gets an empty slot, while a trusted one takes the
  // 57th.
  const std::size_t limit = trustedOnly ? kMaxStatfsCalls : kMaxStatfsCalls - kTrustedSlots;
  if (slotsTaken_ >= limit) return LaneSlot();
  ++slotsTaken_;
  return LaneSlot(true);
}

void CallRegistry::giveBackSlot() noexcept {
  std::lock_guard lock(mutex_);
  --slotsTaken_;
}

void CallRegistry::finish(const Call& call, bool answered) noexcept {
  std::lock_guard lock(mutex_);
  forget(call);
  // A call that did not answer leaves answered_ as it was; only hangs takes a path's trust away.
  if (answered) remember(call.path);
}

void CallRegistry::hangs(const CallPtr& call, std::shared_ptr<StatfsLane> lane, std::size_t index,
                         LaneSlot slot) noexcept {
  {
    std::lock_guard lock(mutex_);
    // Never beyond the room reserved: each entry holds one of the slots.
    hanging_.push_back({call, std::move(lane), index});
    slot.held_ = false;  // now the entry's, until it is swept
    call->givenUp = true;
    answered_.erase(call->path);
  }
  // Woken after givenUp is set, so a waiter that asks again is refused at once.
  call->markHanging();
}

void CallRegistry::sweep() {
  std::vector<Hanging> over;  // let go after the lock: a helper is stopped then
  // Room for every entry, so no push_back below can throw with the slots only partly given back.
  over.reserve(kMaxStatfsCalls);
  std::lock_guard lock(mutex_);
  auto returned = std::stable_partition(hanging_.begin(), hanging_.end(), [](Hanging& hanging) {
    return !hanging.answered() && !hanging.lane->ended();
  });
  for (auto it = returned; it != hanging_.end(); ++it) {
    forget(*it->call);
    if (it->answered()) remember(it->call->path);
    --slotsTaken_;
    over.push_back(std::move(*it));
  }
  hanging_.erase(returned, hanging_.end());
}

std::size_t CallRegistry::calls() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

std::size_t CallRegistry::slotsTaken() const {
  std::lock_guard lock(mutex_);
  return slotsTaken_;
}

bool CallRegistry::Hanging::answered() const {
  // The count is one past the last answered index: call 2 is answered once it reaches 3.
  return lane->progress().answered.load(std::memory_order_acquire) > index;
}

void CallRegistry::forget(const Call& call) {
  // Compared by address, so that ending an old call can't erase a newer one for the same path.
  if (auto found = calls_.find(call.path); found != calls_.end() && found->second.get() == &call) {
    calls_.erase(found);
  }
}

void CallRegistry::remember(const std::string& path) noexcept {
  if (answered_.size() >= kRememberedPaths) return;
  try {
    answered_.insert(path);
  } catch (...) {
    // Not remembered: the path only counts as untrusted at the cap.
  }
}

CallRegistry& registry() {
  static CallRegistry* const calls = new CallRegistry;
  return *calls;
}

}  // namespace bv::sys
