/*
 * Turns statfs answers into usage records, keeping one result per path in the order given.
 * readUsage wraps its path in a one-element list for readUsages, which gets the raw statistics
 * from readFsStats and converts each success with usageFromStats. A failure stays in its own slot
 * and doesn't disturb the other paths.
 */
#include "sysreadings/disks/usage.hpp"

#include <cerrno>

#include "common/errors.hpp"
#include "sysreadings/statfs/bounded_statfs.hpp"

namespace bv::sys {

namespace {

// The kernel would see a path cut at a NUL and answer for another file.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

Result<UsageRecord> readUsage(const std::string& path, const System& system,
                              std::chrono::milliseconds deadline) {
  // front() is valid because one path in gives one result out.
  return std::move(readUsages({path}, system, deadline).front());
}

std::vector<Result<UsageRecord>> readUsages(const std::vector<std::string>& paths,
                                            const System& system,
                                            std::chrono::milliseconds deadline) {
  std::vector<Result<UsageRecord>> usages;
  usages.reserve(paths.size());
  for (Result<FsStats>& answer : readFsStats(paths, system, deadline)) {
    if (answer) {
      usages.emplace_back(usageFromStats(*answer));
    } else {
      usages.emplace_back(answer.error());
    }
  }
  return usages;
}

std::vector<Result<FsStats>> readFsStats(const std::vector<std::string>& paths,
                                         const System& system,
                                         std::chrono::milliseconds deadline) {
  std::vector<std::string> asked;
  for (const std::string& path : paths) {
    if (!holdsNul(path)) asked.push_back(path);
  }
  // The merge below relies on one answer per asked path, in the same order; next counts only the
  // paths that were really asked.
  std::vector<Result<FsStats>> stats = statfsEachWithin(asked, system, deadline);
  std::vector<Result<FsStats>> answers;
  answers.reserve(paths.size());
  size_t next = 0;
  for (const std::string& path : paths) {
    if (holdsNul(path)) {
      answers.emplace_back(Error{errnoText(EINVAL)});
    } else {
      answers.push_back(std::move(stats[next++]));
    }
  }
  return answers;
}

UsageRecord usageFromStats(const FsStats& stats) {
  UsageRecord usage;
  usage.total = stats.blocks * stats.bsize;
  usage.free = stats.bavail * stats.bsize;
  // Total and free are already set at this point and are kept.
  if (stats.files < stats.ffree) return usage;
  usage.used = (stats.blocks - stats.bfree) * stats.bsize;
  const std::uint64_t sum = usage.used + usage.free;
  // A filesystem reporting no blocks would otherwise divide zero by zero. With blocks 100, bfree
  // 40 and bavail 30, used is 60 and free 30 blocks, so percent is 60 / 90, about 66.7, not 60.
  if (sum != 0) {
    usage.percent = static_cast<double>(usage.used) / static_cast<double>(sum) * 100.0;
  }
  return usage;
}

}  // namespace bv::sys
