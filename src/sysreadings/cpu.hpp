#pragma once
// Per-CPU time counters from "stat" under the process root, and the busy
// fractions between two samples. Samples pair by position, never by name.

#include <string>
#include <vector>

namespace bv::sys {

struct CpuTimes {
  std::string name;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
         guest = 0, guest_nice = 0;  // seconds (ticks / 100.0)
};
using CpuSample = std::vector<CpuTimes>;

struct CpuUsage {
  double multi = 0;            // busy share of all CPU time that passed
  std::vector<double> single;  // one per record of the first sample
};

// Never fails: an unreadable source gives an empty sample.
CpuSample ReadCpuTimes();
CpuSample parseCpuTimes(const std::vector<std::string>& lines);
// Unclamped IEEE arithmetic: zero elapsed time gives NaN, as the writer expects to refuse.
CpuUsage computeCpuUsage(const CpuSample& first, const CpuSample& second);

}  // namespace bv::sys
