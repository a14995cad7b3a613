#pragma once
// The host record: names, platform, kernel, virtualization, boot time,
// process count and host identifier.

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "sysreadings/system.hpp"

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

// Blocking (may run lsb_release): call it off the loop threads.
Result<HostRecord> ReadHostRecord(const System& system = liveSystem());

}  // namespace bv::sys
