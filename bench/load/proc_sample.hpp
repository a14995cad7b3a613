#pragma once
// What the kernel says about a process we measure: CPU time spent so far
// (its own threads, and its reaped children apart) and its resident memory.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace bvbench {

struct ProcSample {
  std::uint64_t ownTicks = 0;    // utime + stime of all threads and of the running
                                 // children of the same name (statfs helpers)
  std::uint64_t childTicks = 0;  // cutime + cstime of waited-for children
  std::uint64_t rssKib = 0;      // VmRSS
  std::uint64_t hwmKib = 0;      // VmHWM: peak since start or the last resetPeak
};

// Nothing when the process is gone or its files can't be parsed.
std::optional<ProcSample> sampleProcess(pid_t pid);

// Starts a new VmHWM period (writes 5 to clear_refs); false when refused.
bool resetPeak(pid_t pid);

// Milliseconds in `ticks` clock ticks.
double ticksToMs(std::uint64_t ticks);

}  // namespace bvbench
