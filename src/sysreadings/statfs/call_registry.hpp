#pragma once
// The statfs calls under way, shared by every request: at most one per
// path, and the slots that bound how many lanes may be in a call or hang in
// one (bounded_statfs.hpp says what a request sees of it).

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sysreadings/statfs/statfs_lane.hpp"

namespace bv::sys {

// At most this many lanes are in a call or hang in one, all requests
// together; the last kTrustedSlots of them only for paths whose last call
// answered, so that those are still read while others hang.
inline constexpr std::size_t kMaxStatfsCalls = 64;
inline constexpr std::size_t kTrustedSlots = 8;

// One statfs under way; its answer is shared by every request that asks
// for its path meanwhile. Settling never allocates, so that a failure can
// always be settled.
struct Call {
  Call(std::string target, bool known) : path(std::move(target)), trusted(known) {}

  void settle(Result<FsStats> stats) noexcept;
  void markHanging() noexcept;
  // Over without an answer: never begun by the deadline, or its request
  // failed. Its path is read afresh next time.
  void drop() noexcept;

  const std::string path;
  const bool trusted;  // the path's last call answered
  std::mutex mutex;
  std::condition_variable changed;  // answered, found hanging, or dropped
  std::optional<Result<FsStats>> answer;  // the rest under `mutex`
  bool hanging = false;
  bool dropped = false;
  bool givenUp = false;  // under the registry's lock
};

using CallPtr = std::shared_ptr<Call>;

// A claim on one of the kMaxStatfsCalls: a lane holds one from the start
// of its batch until the batch is over or, when its call hangs, until that
// call has returned.
class LaneSlot {
 public:
  LaneSlot() = default;
  LaneSlot(LaneSlot&& other) noexcept;
  LaneSlot& operator=(LaneSlot&& other) noexcept;
  ~LaneSlot() { release(); }
  explicit operator bool() const { return held_; }
  void release() noexcept;

 private:
  friend class CallRegistry;
  explicit LaneSlot(bool held) : held_(held) {}
  bool held_ = false;
};

class CallRegistry {
 public:
  CallRegistry();

  // The call for `path`, started by this caller (`fresh`) or joined; fails
  // at once for a path whose call was given up on and has not returned.
  struct Joined {
    CallPtr call;
    bool fresh = false;
  };
  Result<Joined> join(const std::string& path);

  // A slot for a lane, or an empty one at the cap: below kMaxStatfsCalls -
  // kTrustedSlots for any calls, up to kMaxStatfsCalls for trusted ones.
  LaneSlot takeSlot(bool trustedOnly);

  // The call is over: forgotten, unless a newer call for the path has taken
  // its place; `answered` when the lane answered it.
  void finish(const Call& call, bool answered) noexcept;

  // Given up on: the call (the lane's call `index`) stays under way with
  // its slot, and fails its path at once, until it has returned or its
  // lane has ended.
  void hangs(const CallPtr& call, std::shared_ptr<StatfsLane> lane, std::size_t index,
             LaneSlot slot) noexcept;

  // Forgets the hanging calls that have returned since (their paths answer
  // again) or whose lanes have ended, and gives back their slots.
  void sweep();

  std::size_t calls() const;
  std::size_t slotsTaken() const;

 private:
  friend class LaneSlot;
  struct Hanging {
    bool answered() const;
    CallPtr call;
    std::shared_ptr<StatfsLane> lane;
    std::size_t index = 0;  // it holds a slot, counted in slotsTaken_
  };

  void forget(const Call& call);
  void remember(const std::string& path) noexcept;
  void giveBackSlot() noexcept;

  mutable std::mutex mutex_;
  std::map<std::string, CallPtr> calls_;
  std::vector<Hanging> hanging_;  // room for kMaxStatfsCalls: one slot each
  std::set<std::string> answered_;  // paths whose last call answered
  std::size_t slotsTaken_ = 0;
};

// Never destroyed: a hung lane may still end while the process exits.
CallRegistry& registry();

}  // namespace bv::sys
