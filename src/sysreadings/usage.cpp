/*
 * Asks for a path's statfs figures within a deadline and turns the block counts into bytes and a
 * percentage.
 */
#include "sysreadings/usage.hpp"

#include <cerrno>

#include "common/errors.hpp"
#include "sysreadings/bounded_statfs.hpp"

namespace bv::sys {

Result<UsageRecord> readUsage(const std::string& path, const System& system,
                              std::chrono::milliseconds deadline) {
  // The kernel would see the path cut at the NUL and answer for another file.
  if (path.find('\0') != std::string::npos) return Error{errnoText(EINVAL)};
  auto stats = statfsWithin(path, system, deadline);
  if (!stats) return stats.error();
  return usageFromStats(*stats);
}

UsageRecord usageFromStats(const FsStats& stats) {
  UsageRecord usage;
  usage.total = stats.blocks * stats.bsize;
  usage.free = stats.bavail * stats.bsize;
  // When the inode counts contradict each other, used and percent stay 0 while total and free
  // stand.
  if (stats.files < stats.ffree) return usage;
  usage.used = (stats.blocks - stats.bfree) * stats.bsize;
  // Free blocks that are not available count in neither term: with blocks 100, bfree 20 and bavail
  // 15, the percentage is 80 / 95, about 84.2.
  const std::uint64_t sum = usage.used + usage.free;
  if (sum != 0) {
    usage.percent = static_cast<double>(usage.used) / static_cast<double>(sum) * 100.0;
  }
  return usage;
}

}  // namespace bv::sys
