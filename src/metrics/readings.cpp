#include "metrics/readings.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "stat/disk.hpp"

namespace bv::metrics {
namespace {

// Root first, then the listed mounts: one statfsEachWithin for all of them,
// so a hung mount costs one deadline per scrape, not one per path.
void readUsages(MetricReadings& readings, const std::vector<sys::MountEntry>* listed,
                const sys::System& system) {
  std::vector<std::string> paths = {"/"};
  if (listed != nullptr) {
    for (const sys::MountEntry& entry : *listed) paths.push_back(entry.mountPoint);
  }
  std::vector<Result<sys::UsageRecord>> usages = sys::readUsages(paths, system, sys::kUsageDeadline);
  readings.root = std::move(usages[0]);
  if (listed == nullptr) return;
  std::vector<Filesystem> filesystems;
  filesystems.reserve(listed->size());
  for (size_t i = 0; i < listed->size(); ++i) {
    filesystems.push_back(Filesystem{(*listed)[i], std::move(usages[i + 1])});
  }
  readings.filesystems = std::move(filesystems);
}

}  // namespace

std::vector<sys::MountEntry> listedFilesystems(const std::vector<sys::MountEntry>& table) {
  // From the end, so the first seen of a mount point is the one on top.
  std::vector<sys::MountEntry> listed;
  std::unordered_set<std::string_view> seen;
  for (auto entry = table.rbegin(); entry != table.rend(); ++entry) {
    if (stat::shouldSkipFilesystem(entry->fsType)) continue;
    if (!seen.insert(entry->mountPoint).second) continue;
    listed.push_back(*entry);
  }
  std::reverse(listed.begin(), listed.end());
  return listed;
}

MetricReadings ReadMetricReadings(const sys::System& system) {
  MetricReadings readings;
  readings.ticksPerSecond = system.clockTicksPerSecond();
  readings.cpu = sys::ReadCpuTimes();
  readings.net = sys::ReadNicCounters();
  readings.memory = sys::ReadVirtualMemory(system);
  readings.swap = sys::ReadSwap(system);
  readings.host = sys::ReadHostRecord(system, false);
  Result<std::vector<sys::MountEntry>> table = sys::ReadMountTable();
  if (!table) {
    readings.filesystems = table.error();
    readUsages(readings, nullptr, system);
    return readings;
  }
  std::vector<sys::MountEntry> listed = listedFilesystems(*table);
  readUsages(readings, &listed, system);
  return readings;
}

}  // namespace bv::metrics
