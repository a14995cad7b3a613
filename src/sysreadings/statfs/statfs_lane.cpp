/*
 * Hands out a batch's calls through one atomic counter, so a call is either begun by the lane or
 * left to the caller, not both.
 */
#include "sysreadings/statfs/statfs_lane.hpp"

namespace bv::sys {

void LaneProgress::reset(std::uint32_t calls) {
  count.store(calls, std::memory_order_relaxed);
  answered.store(0, std::memory_order_relaxed);
  taken.store(0, std::memory_order_release);
}

bool LaneProgress::takeNext(std::uint32_t& index) {
  const std::uint32_t calls = count.load(std::memory_order_acquire);
  std::uint32_t next = taken.load(std::memory_order_acquire);
  while (next < calls) {
    if (taken.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel)) {
      index = next;
      return true;
    }
  }
  return false;
}

std::uint32_t LaneProgress::close() {
  const std::uint32_t calls = count.load(std::memory_order_acquire);
  std::uint32_t next = taken.load(std::memory_order_acquire);
  while (next < calls && !taken.compare_exchange_weak(next, kClosed, std::memory_order_acq_rel)) {
  }
  // The winning exchange leaves the old value in next: closing at 2 of 5 gives 2. A second close
  // reads kClosed and gives 5, nothing left to take back.
  return next < calls ? next : calls;
}

}  // namespace bv::sys
