#pragma once
// Per-interface byte counters from "net/dev" under the process root, and the
// throughput between two samples. Samples pair by position, never by name.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace bv::sys {

struct NicCounters {
  std::string name;
  std::uint64_t rxBytes = 0, rxPackets = 0, rxErrors = 0, rxDrops = 0, rxFifo = 0;
  std::uint64_t txBytes = 0, txPackets = 0, txErrors = 0, txDrops = 0, txFifo = 0;
};
using NicSample = std::vector<NicCounters>;

struct InterfaceThroughput {
  std::string name;
  double deltaIn = 0, deltaOut = 0;          // bytes per second over the nominal window
  std::uint64_t totalIn = 0, totalOut = 0;   // counters at the second sample
};

struct NetThroughput {
  std::vector<InterfaceThroughput> devices;  // second-sample order; duplicates kept
  double deltaIn = 0, deltaOut = 0;          // all but "lo"
  std::uint64_t totalIn = 0, totalOut = 0;
};

// Fails with the open error ("open <path>: <reason>") or the first bad
// counter (`parsing "<field>": invalid syntax` / `...: value out of range`).
Result<NicSample> ReadNicCounters();

// The interface lines of a net/dev file: the two header lines are skipped by
// position; lines without a colon, with an empty name, or with fewer than 13
// fields after the colon are skipped.
Result<NicSample> parseNicCounters(const std::vector<std::string>& lines);

// Rates over the nominal 0.5 s window; differences and sums modulo 2^64.
// Records of the second sample past the end of the first have no partner
// and are left out.
NetThroughput computeThroughput(const NicSample& first, const NicSample& second);

}  // namespace bv::sys
