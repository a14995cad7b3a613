#pragma once
// The host record: names, platform, kernel, virtualization, boot time,
// process count and host identifier. Read afresh on every call except the
// virtualization pair, which is probed once per process.

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::sys {

struct HostRecord {  // declared order is the JSON order
  std::string hostname;
  std::uint64_t uptime = 0;
  std::uint64_t bootTime = 0;
  std::uint64_t procs = 0;
  std::string os = "linux";
  std::string platform, platformFamily, platformVersion;
  std::string kernelVersion, kernelArch;
  std::string virtualizationSystem, virtualizationRole;
  std::string hostid;
};

// The first error ends the reading: host name unobtainable, uname or sysinfo
// failing, or the error of ReadBootTime or CountProcesses. Platform,
// virtualization and host id never fail (they may stay empty).
// Blocking (may run lsb_release): call it off the loop threads.
// Without `detectPlatform` the platform members stay empty and no program
// runs: the frequent scrapes of the metrics can't afford lsb_release.
Result<HostRecord> ReadHostRecord(const System& system = liveSystem(), bool detectPlatform = true);

// Entries of the process root directory whose names are unsigned decimal
// numbers. Fails when the directory can't be opened or listed.
Result<std::uint64_t> CountProcesses();

}  // namespace bv::sys
