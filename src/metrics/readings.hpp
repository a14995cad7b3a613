#pragma once
// What one scrape exports: the raw readings of the status document's
// sources, each kept with its failure so that a failed reading still shows
// (as a success gauge at 0) instead of a series that vanishes.

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "sysreadings/disks/mounts.hpp"
#include "sysreadings/disks/usage.hpp"
#include "sysreadings/host/host.hpp"
#include "sysreadings/proc/cpu.hpp"
#include "sysreadings/proc/memory.hpp"
#include "sysreadings/proc/net.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::metrics {

struct Filesystem {
  sys::MountEntry mount;
  Result<sys::UsageRecord> usage = Error{};
};

struct MetricReadings {
  std::uint64_t ticksPerSecond = 100;  // of /proc/stat's times
  sys::CpuSample cpu;                  // empty when unreadable
  Result<sys::NicSample> net = Error{};
  Result<sys::VirtualMemory> memory = Error{};
  Result<sys::SwapMemory> swap = Error{};
  Result<sys::HostRecord> host = Error{};  // without the platform members
  Result<sys::UsageRecord> root = Error{};
  Result<std::vector<Filesystem>> filesystems = Error{};  // error: mount table unreadable
};

// Reads everything once. Blocking (statfs with kUsageDeadline for "/" and
// every listed mount, all in one hand-off): call it off the loop threads.
// Writes no diagnostic lines; failures travel in the readings.
MetricReadings ReadMetricReadings(const sys::System& system = sys::liveSystem());

// The mounts worth a usage reading: pseudo filesystems left out as in the
// partition list, and of several mounts on one mount point only the last,
// the one a path there reaches (two series with one label set would clash).
std::vector<sys::MountEntry> listedFilesystems(const std::vector<sys::MountEntry>& table);

}  // namespace bv::metrics
