#pragma once
// Virtual-memory record (meminfo, zoneinfo) and swap record (sysinfo, vmstat),
// both read afresh on every call; safe to call from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::sys {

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

// Fails only on a malformed value of a recognised meminfo key, with the
// number parser's error (`parsing "12a": invalid syntax`). A missing meminfo
// gives zeros. `used` and the available estimate stop at 0 rather than wrap
// when their parts add up to more than the whole.
Result<VirtualMemory> ReadVirtualMemory(const System& system = liveSystem());

// The same record for a reader that must tell zeros from nothing read: a
// meminfo that can't be opened fails with the open error ("open <path>:
// <reason>"), and one without a MemTotal line with `no "MemTotal" line in
// meminfo`.
Result<VirtualMemory> ReadVirtualMemoryStrictly(const System& system = liveSystem());

// Fails only when sysinfo fails, with the system's error. A missing vmstat,
// or an unparseable counter in it, leaves the counters at 0.
Result<SwapMemory> ReadSwap(const System& system = liveSystem());

// The pure steps beneath the readers.

// meminfo as stated: sizes in bytes (huge-page counts unscaled), `cached`
// still without SReclaimable, and the derived members not yet filled in.
struct MeminfoValues {
  VirtualMemory memory;
  std::uint64_t activeFile = 0, inactiveFile = 0;  // page-cache figures, bytes
  bool hasMemTotal = false, hasMemAvailable = false, hasActiveFile = false, hasInactiveFile = false,
       hasSReclaimable = false;
};
Result<MeminfoValues> parseMeminfo(const std::vector<std::string>& lines);

// Sum, in pages, of the values of zoneinfo lines whose first field starts
// with "low"; a value that doesn't parse adds nothing.
std::uint64_t sumLowWatermarks(const std::vector<std::string>& zoneinfoLines);

// Memory available without swapping, estimated from free memory, the page
// cache and reclaimable slab less what the kernel keeps in reserve.
std::uint64_t estimateAvailable(const MeminfoValues& values, std::uint64_t lowWatermarkBytes);

SwapMemory swapFrom(const SysInfo& info, const std::vector<std::string>& vmstatLines);

}  // namespace bv::sys
