#pragma once
// The kernel's activity counters from "stat" under the process root: the
// lines beside the per-CPU times. A scrape wants both from one reading of
// the file, so ReadStatFile gives them together.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sysreadings/proc/cpu.hpp"

namespace bv::sys {

struct KernelActivity {
  std::uint64_t contextSwitches = 0;  // "ctxt", since boot
  std::uint64_t forks = 0;            // "processes": tasks created since boot
  std::uint64_t procsRunning = 0;     // runnable now
  std::uint64_t procsBlocked = 0;     // waiting for I/O now
};

// From the lines "ctxt", "processes", "procs_running" and "procs_blocked"
// (the first of each name counts). Fails with `no "<name>" line in stat`
// when one is missing, and with the number parser's error when its value
// is not a decimal number.
Result<KernelActivity> parseKernelActivity(const std::vector<std::string>& statLines);

struct StatFile {
  CpuSample cpu;                    // empty when unreadable, as ReadCpuTimes
  Result<KernelActivity> activity;  // the open error when unreadable
};
StatFile ReadStatFile();

}  // namespace bv::sys
