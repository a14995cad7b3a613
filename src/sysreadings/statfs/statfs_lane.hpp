#pragma once
// A lane runs the statfs calls of a batch one after another, somewhere the
// caller need not sit: a helper process (statfs_helper.hpp), since a hung
// mount can hold its caller in an uninterruptible wait; the tests put their
// own lanes in its place (lane_pool.hpp). The caller starts a batch, waits
// on doneFd(), reads the answers as they come, takes back the calls not yet
// begun (close) when one hangs, and abandons the lane when it gives up on
// the call under way, leaving the lane in that call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::sys {

// How far a batch has got; shared between the caller and the lane (in
// shared memory for a helper process, so plain lock-free atomics).
struct LaneProgress {
  static constexpr std::uint32_t kClosed = 0xffffffff;
  std::atomic<std::uint32_t> count{0};     // calls in the batch
  std::atomic<std::uint32_t> taken{0};     // calls begun; kClosed: no more
  std::atomic<std::uint32_t> answered{0};  // answers 0..answered-1 are ready

  void reset(std::uint32_t calls);
  // The lane's side: the next call to make, or false when there is none.
  bool takeNext(std::uint32_t& index);
  // The caller's side: no call is begun from now on; returns the first of
  // those never begun (the count when all were).
  std::uint32_t close();
};

class StatfsLane {
 public:
  static constexpr std::size_t kCapacity = 256;  // calls per batch

  virtual ~StatfsLane() = default;
  // Starts the calls of up to kCapacity paths; the lane must be idle.
  virtual Status start(const std::vector<std::string>& paths) = 0;
  // Readable once the batch is over: all answered, or stopped after close().
  virtual int doneFd() const = 0;
  // Takes the signal of doneFd; false when the lane itself ended instead
  // (its call under way then has no answer and never will).
  virtual bool takeDone() = 0;
  virtual LaneProgress& progress() = 0;
  // The answer of call `index`, once progress().answered is past it.
  virtual Result<FsStats> answer(std::size_t index) const = 0;
  // Given up on: the call under way hangs. The lane is never started again,
  // but it stays in that call, which tells when the path answers again.
  virtual void abandon() = 0;
  // True once the lane has ended (for a helper process: it is gone); its
  // call under way, if any, then never answers.
  virtual bool ended() = 0;
  // How a lane that ended by itself did ("exit status 127"), for the calls
  // it never began; waits a moment at most for the end to be known.
  virtual std::string endedHow() = 0;
  // Whether it may serve another batch after this one.
  virtual bool reusable() const = 0;
};

}  // namespace bv::sys
