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
  std::vector<double> single;  // one per record of the first sample that has a partner
};

// Never fails: an unreadable source gives an empty sample.
CpuSample ReadCpuTimes();

// The per-CPU lines of a stat file: the first line is skipped by position,
// taking stops at the first line not starting with "cpu", and a line with a
// missing (fewer than seven times) or non-numeric time is left out.
CpuSample parseCpuTimes(const std::vector<std::string>& lines);

// Unclamped IEEE arithmetic: zero elapsed time gives NaN, which the writer
// refuses. Records of the first sample past the end of the second have no
// partner and are left out of `single` and of `multi`.
CpuUsage computeCpuUsage(const CpuSample& first, const CpuSample& second);

}  // namespace bv::sys
