/*
 * Collects the status in stages: first samples, then second samples with memory and swap, then
 * host and disks. The caller does the waiting between the first two stages and carries
 * FirstSamples across. Each stage stops at its first failed reading.
 */
#include "stat/stat.hpp"

namespace bv::stat {

bool walledFlag() {
  static const bool walled = false;
  return walled;
}

Result<FirstSamples> takeFirstSamples() {
  FirstSamples first;
  first.walled = walledFlag();
  first.cpu = sys::ReadCpuTimes();
  auto net = sys::ReadNicCounters();
  if (!net) return net.error();
  first.net = std::move(net).value();
  return first;
}

// Samples CPU and interfaces before memory and swap, so those readings don't stretch the measured
// interval. The document is built only once all have succeeded.
Result<json::Object> collectAfterWindow(FirstSamples first, const sys::System& system) {
  sys::CpuSample cpu = sys::ReadCpuTimes();
  auto net = sys::ReadNicCounters();
  if (!net) return net.error();
  auto memory = sys::ReadVirtualMemory(system);
  if (!memory) return memory.error();
  auto swap = sys::ReadSwap(system);
  if (!swap) return swap.error();

  json::Object document;
  document["walled"] = first.walled;
  document["mem"] = memToJson(*memory, *swap);
  document["cpu"] = cpuToJson(sys::computeCpuUsage(first.cpu, cpu));
  document["net"] = netToJson(sys::computeThroughput(first.net, *net));
  return document;
}

Result<BlockingReadings> readBlocking(const sys::System& system) {
  auto host = sys::ReadHostRecord(system);
  if (!host) return host.error();
  // Only the host record can fail this stage; disk trouble is absorbed in readDiskAndPartitions.
  return BlockingReadings{std::move(host).value(), readDiskAndPartitions(system)};
}

void addBlockingReadings(json::Object& document, const BlockingReadings& readings) {
  document["host"] = hostToJson(readings.host);
  addDiskAndPartitions(document, readings.disks);
}

Status addHostAndDisks(json::Object& document, const sys::System& system) {
  auto readings = readBlocking(system);
  if (!readings) return readings.error();
  addBlockingReadings(document, *readings);
  return okStatus();
}

}  // namespace bv::stat
