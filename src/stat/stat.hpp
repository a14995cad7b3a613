#pragma once
// The status collector, split at the sampling window so the wait can be a
// timer on the event loop (see get_stat.hpp) and each part stays testable.

#include <chrono>

#include "common/result.hpp"
#include "json/value.hpp"
#include "stat/disk.hpp"
#include "sysreadings/proc/cpu.hpp"
#include "sysreadings/host/host.hpp"
#include "sysreadings/proc/memory.hpp"
#include "sysreadings/proc/net.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::stat {

inline constexpr std::chrono::milliseconds kSamplingWindow{500};

// Process-wide; nothing ever sets it.
bool walledFlag();

struct FirstSamples {
  bool walled = false;
  sys::CpuSample cpu;
  sys::NicSample net;
};

// Walled flag and first CPU and interface samples; fails with the interface
// reading's error.
Result<FirstSamples> takeFirstSamples();

// After the window: second samples, memory and swap, `cpu` and `net`.
// Cheap /proc reads only.
Result<json::Object> collectAfterWindow(FirstSamples first, const sys::System& system);

// The readings that block (child processes, statfs), read off the event
// loop; the members are made from them back on it, so that what the
// blocking threads allocate is freed at once.
struct BlockingReadings {
  sys::HostRecord host;
  DiskReadings disks;
};
Result<BlockingReadings> readBlocking(const sys::System& system);

// `host`, `disk` and `disks` from the blocking readings.
void addBlockingReadings(json::Object& document, const BlockingReadings& readings);

// Both of the above: host record, `disk` and `disks`.
Status addHostAndDisks(json::Object& document, const sys::System& system);

// The `cpu`, `net`, `mem` and `host` members built from their readings.
json::Value cpuToJson(const sys::CpuUsage& usage);
json::Value netToJson(const sys::NetThroughput& throughput);
json::Value memToJson(const sys::VirtualMemory& memory, const sys::SwapMemory& swap);
json::Value hostToJson(const sys::HostRecord& host);

}  // namespace bv::stat
