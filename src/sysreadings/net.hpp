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

Result<NicSample> ReadNicCounters();
Result<NicSample> parseNicCounters(const std::vector<std::string>& lines);
NetThroughput computeThroughput(const NicSample& first, const NicSample& second);

}  // namespace bv::sys
