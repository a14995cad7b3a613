// The counters /metrics reads besides the status document's: loadavg, the
// activity lines of stat, vmstat, diskstats and a pressure file, each parser
// on the same text. Errors name what they lack or quote what they refused.

#include "fuzz_support.hpp"
#include "sysreadings/proc/diskstats.hpp"
#include "sysreadings/proc/kernel_activity.hpp"
#include "sysreadings/proc/loadavg.hpp"
#include "sysreadings/proc/pressure.hpp"
#include "sysreadings/proc/vmstat.hpp"

namespace {

bool explained(const bv::Error& error) {
  const std::string& m = error.message;
  return m.starts_with("parsing \"") || m.starts_with("no \"") || m.starts_with("no total in ") ||
         m.starts_with("malformed loadavg: \"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  const std::string_view text = fuzz::asText(data, size);
  const std::vector<std::string> lines = fuzz::asLines(text);

  auto load = sys::parseLoadAverage(text);
  fuzz::require(load || explained(load.error()), "loadavg errors explained");
  auto activity = sys::parseKernelActivity(lines);
  fuzz::require(activity || explained(activity.error()), "stat errors explained");
  auto vmstat = sys::parseVmstatCounts(lines);
  fuzz::require(vmstat || explained(vmstat.error()), "vmstat errors explained");
  auto pressure = sys::parsePressure(text, "pressure/io");
  fuzz::require(pressure || explained(pressure.error()), "pressure errors explained");

  auto disks = sys::parseDiskstats(lines);
  fuzz::require(disks || explained(disks.error()), "diskstats errors explained");
  if (disks) {
    for (const sys::DiskStats& disk : *disks) {
      fuzz::require(sys::isReportedDisk(disk.name), "only whole disks");
      fuzz::require(!disk.name.empty(), "a disk has a name");
    }
  }
  return 0;
}
