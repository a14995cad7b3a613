/*
 * Declares two plain value records and the functions that return them wrapped in a Result. Callers
 * may pass the system to read from or leave it to liveSystem().
 */
#pragma once
// Virtual-memory record (meminfo, zoneinfo) and swap record (sysinfo, vmstat).

#include <cstdint>

#include "common/result.hpp"
#include "sysreadings/system.hpp"

namespace bv::sys {

// Every field starts at zero, so a zero alone can't tell a value that was never set from a real
// zero.
struct VirtualMemory {  // bytes unless noted; declared order is the JSON order
  std::uint64_t total = 0, available = 0, used = 0;
  double usedPercent = 0;
  std::uint64_t free = 0, active = 0, inactive = 0, wired = 0, laundry = 0, buffers = 0,
                cached = 0, writeback = 0, dirty = 0, writebacktmp = 0, shared = 0, slab = 0,
                sreclaimable = 0, sunreclaim = 0, pagetables = 0, swapcached = 0,
                commitlimit = 0, committedas = 0, hightotal = 0, highfree = 0, lowtotal = 0,
                lowfree = 0, swaptotal = 0, swapfree = 0, mapped = 0, vmalloctotal = 0,
                vmallocused = 0, vmallocchunk = 0;
  std::uint64_t hugepagestotal = 0, hugepagesfree = 0;  // counts, not bytes
  std::uint64_t hugepagesize = 0;
};

struct SwapMemory {
  std::uint64_t total = 0, used = 0, free = 0;
  double usedPercent = 0;
  std::uint64_t sin = 0, sout = 0, pgin = 0, pgout = 0, pgfault = 0, pgmajfault = 0;
};

// The default argument is evaluated at each call that omits it, so liveSystem() is asked anew each
// time.
Result<VirtualMemory> ReadVirtualMemory(const System& system = liveSystem());
Result<SwapMemory> ReadSwap(const System& system = liveSystem());

}  // namespace bv::sys
