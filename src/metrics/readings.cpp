#include "metrics/readings.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "stat/disk.hpp"
#include "sysreadings/disks/mount_escape.hpp"
#include "sysreadings/disks/usage.hpp"

namespace bv::metrics {
namespace {

// Root first, then the listed mounts: one readFsStats for all of them,
// so a hung mount costs one deadline per scrape, not one per path.
void readFilesystems(MetricReadings& readings, const std::vector<sys::MountEntry>* listed,
                     const sys::System& system) {
  std::vector<std::string> paths = {"/"};
  if (listed != nullptr) {
    for (const sys::MountEntry& entry : *listed) paths.push_back(entry.mountPoint);
  }
  std::vector<Result<sys::FsStats>> stats = sys::readFsStats(paths, system, sys::kUsageDeadline);
  readings.root = std::move(stats[0]);
  if (listed == nullptr) return;
  std::vector<Filesystem> filesystems;
  filesystems.reserve(listed->size());
  for (size_t i = 0; i < listed->size(); ++i) {
    sys::MountEntry mount = (*listed)[i];
    // The table escapes blanks and backslashes in the source as in the mount point.
    mount.device = sys::decodeMountPoint(mount.device);
    filesystems.push_back(Filesystem{std::move(mount), std::move(stats[i + 1])});
  }
  readings.filesystems = std::move(filesystems);
}

}  // namespace

std::vector<sys::MountEntry> listedFilesystems(const std::vector<sys::MountEntry>& table,
                                               const MountPointFilter& excluded) {
  // From the end, so the first seen of a mount point is the one on top.
  std::vector<sys::MountEntry> listed;
  std::unordered_set<std::string_view> seen;
  for (auto entry = table.rbegin(); entry != table.rend(); ++entry) {
    if (stat::shouldSkipFilesystem(entry->fsType)) continue;
    if (!seen.insert(entry->mountPoint).second) continue;
    if (excluded.excludes(entry->mountPoint)) continue;
    listed.push_back(*entry);
  }
  std::reverse(listed.begin(), listed.end());
  return listed;
}

MetricReadings ReadMetricReadings(const MountPointFilter& excluded, const sys::System& system) {
  MetricReadings readings;
  readings.ticksPerSecond = system.clockTicksPerSecond();
  sys::StatFile stat = sys::ReadStatFile();
  readings.cpu = std::move(stat.cpu);
  readings.activity = std::move(stat.activity);
  readings.load = sys::ReadLoadAverage();
  readings.net = sys::ReadNicCounters();
  readings.memory = sys::ReadVirtualMemoryStrictly(system);
  readings.swap = sys::ReadSwap(system);
  readings.vmstat = sys::ReadVmstatCounts();
  readings.disks = sys::ReadDiskstats();
  readings.pressure = sys::ReadPressure();
  readings.host = sys::ReadHostRecord(system, false);
  Result<std::vector<sys::MountEntry>> table = sys::ReadMountTable();
  if (!table) {
    readings.filesystems = table.error();
    readFilesystems(readings, nullptr, system);
    return readings;
  }
  std::vector<sys::MountEntry> listed = listedFilesystems(*table, excluded);
  readFilesystems(readings, &listed, system);
  return readings;
}

}  // namespace bv::metrics
