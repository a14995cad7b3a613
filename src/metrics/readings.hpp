#pragma once
// What one scrape exports: the raw readings of the host, each kept with its
// failure so that a failed reading still shows (as a success gauge at 0)
// instead of a series that vanishes.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "metrics/mount_filter.hpp"
#include "sysreadings/disks/mounts.hpp"
#include "sysreadings/host/host.hpp"
#include "sysreadings/proc/cpu.hpp"
#include "sysreadings/proc/diskstats.hpp"
#include "sysreadings/proc/kernel_activity.hpp"
#include "sysreadings/proc/loadavg.hpp"
#include "sysreadings/proc/memory.hpp"
#include "sysreadings/proc/net.hpp"
#include "sysreadings/proc/pressure.hpp"
#include "sysreadings/proc/vmstat.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::metrics {

struct Filesystem {
  sys::MountEntry mount;  // device and mount point decoded
  Result<sys::FsStats> stats = Error{};
};

struct MetricReadings {
  std::uint64_t ticksPerSecond = 100;  // of /proc/stat's times
  sys::CpuSample cpu;                  // empty when unreadable
  Result<sys::KernelActivity> activity = Error{};
  Result<sys::LoadAverage> load = Error{};
  Result<sys::NicSample> net = Error{};
  Result<sys::VirtualMemory> memory = Error{};  // an unreadable meminfo is an error here
  Result<sys::SwapMemory> swap = Error{};
  Result<sys::VmstatCounts> vmstat = Error{};
  Result<std::vector<sys::DiskStats>> disks = Error{};
  Result<std::optional<sys::Pressure>> pressure = Error{};  // nullopt: the kernel has none
  Result<sys::HostRecord> host = Error{};  // without the platform members
  Result<sys::FsStats> root = Error{};
  Result<std::vector<Filesystem>> filesystems = Error{};  // error: mount table unreadable
};

// Reads everything once. Blocking (statfs with kUsageDeadline for "/" and
// every listed mount, all in one hand-off): call it off the loop threads.
// Writes no diagnostic lines; failures travel in the readings.
MetricReadings ReadMetricReadings(const MountPointFilter& excluded,
                                  const sys::System& system = sys::liveSystem());

// The mounts worth a statfs: pseudo filesystems left out as in the
// partition list, and mount points that `excluded` matches; of several
// mounts on one mount point only the last, the one a path there reaches
// (two series with one label set would clash).
std::vector<sys::MountEntry> listedFilesystems(const std::vector<sys::MountEntry>& table,
                                               const MountPointFilter& excluded);

}  // namespace bv::metrics
