#pragma once
// Filesystem usage of one path from statfs. All arithmetic is unsigned 64-bit
// (wrapping), sizes in bytes, block size f_bsize (never the fragment size).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::sys {

struct UsageRecord {
  std::uint64_t total = 0, free = 0, used = 0;  // bytes
  double percent = 0;                           // used / (used + free) * 100
};

// How long one usage reading may wait for the filesystem.
inline constexpr std::chrono::milliseconds kUsageDeadline{5000};

// Error text: the system's description alone ("permission denied"); a path
// holding a NUL byte fails with "invalid argument"; a filesystem that doesn't
// answer in time fails with the time-out texts of statfsWithin.
Result<UsageRecord> readUsage(const std::string& path, const System& system = liveSystem(),
                              std::chrono::milliseconds deadline = kUsageDeadline);

// readUsage for each path, with one hand-off to a worker for all of them;
// the readings in path order.
std::vector<Result<UsageRecord>> readUsages(const std::vector<std::string>& paths,
                                            const System& system = liveSystem(),
                                            std::chrono::milliseconds deadline = kUsageDeadline);

// The filesystem statistics of each path as statfs gives them, with the same
// hand-off, deadline and errors as readUsages; in path order.
std::vector<Result<FsStats>> readFsStats(const std::vector<std::string>& paths,
                                         const System& system = liveSystem(),
                                         std::chrono::milliseconds deadline = kUsageDeadline);

// total = blocks*bsize, free = bavail*bsize, used = (blocks-bfree)*bsize.
// Reserved blocks count as neither used nor free. When files < ffree the
// statistics are not trusted for used: used and percent stay 0.
UsageRecord usageFromStats(const FsStats& stats);

}  // namespace bv::sys
