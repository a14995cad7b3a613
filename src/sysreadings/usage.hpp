#pragma once
// Filesystem usage of one path from statfs.

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "sysreadings/system.hpp"

namespace bv::sys {

struct UsageRecord {
  std::uint64_t total = 0, free = 0, used = 0;  // bytes
  double percent = 0;                           // used / (used + free) * 100
};

// Error text: the system's description alone ("permission denied").
Result<UsageRecord> readUsage(const std::string& path, const System& system = liveSystem());
UsageRecord usageFromStats(const FsStats& stats);

}  // namespace bv::sys
