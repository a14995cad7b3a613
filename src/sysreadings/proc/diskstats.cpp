#include "sysreadings/proc/diskstats.hpp"

#include <algorithm>

#include "sysreadings/text/fields.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/text/numbers.hpp"
#include "sysreadings/text/roots.hpp"

namespace bv::sys {
namespace {

// major, minor, name, then the eleven counters every kernel since 2.6 writes;
// newer ones add discard and flush counters after them.
constexpr size_t kFieldsNeeded = 14;
constexpr size_t kFirstCounter = 3;

constexpr std::uint64_t DiskStats::*kCounterFields[] = {
    &DiskStats::readsCompleted, &DiskStats::readsMerged,     &DiskStats::sectorsRead,
    &DiskStats::readMs,         &DiskStats::writesCompleted, &DiskStats::writesMerged,
    &DiskStats::sectorsWritten, &DiskStats::writeMs,         &DiskStats::ioInProgress,
    &DiskStats::ioMs,           &DiskStats::weightedIoMs,
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The name without its trailing digits; `digits` tells whether there were any.
std::string_view withoutNumber(std::string_view name, bool& digits) {
  size_t end = name.size();
  while (end > 0 && isDigit(name[end - 1])) --end;
  digits = end < name.size();
  return name.substr(0, end);
}

bool isAsciiLowerRun(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

bool isReportedDisk(std::string_view name) {
  bool numbered = false;
  const std::string_view stem = withoutNumber(name, numbered);
  if (!numbered) return true;
  for (std::string_view scratch : {"ram", "zram", "loop", "fd"}) {
    if (stem == scratch) return false;
  }
  // sda1, hdb2, vdc3, xvdd4: a lettered disk and a partition number.
  for (std::string_view disk : {"sd", "hd", "vd", "xvd"}) {
    if (stem.starts_with(disk) && isAsciiLowerRun(stem.substr(disk.size()))) return false;
  }
  // nvme0n1p1, mmcblk0p1, md0p1: a numbered disk, "p", a partition number.
  return !(stem.size() >= 2 && stem.back() == 'p' && isDigit(stem[stem.size() - 2]));
}

Result<std::vector<DiskStats>> parseDiskstats(const std::vector<std::string>& lines) {
  std::vector<DiskStats> disks;
  for (const std::string& line : lines) {
    const std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < kFieldsNeeded || !isReportedDisk(fields[2])) continue;
    DiskStats disk;
    disk.name = std::string(fields[2]);
    for (size_t i = 0; i < std::size(kCounterFields); ++i) {
      auto value = parseUint64(fields[kFirstCounter + i]);
      if (!value) return value.error();
      disk.*kCounterFields[i] = *value;
    }
    disks.push_back(std::move(disk));
  }
  return disks;
}

Result<std::vector<DiskStats>> ReadDiskstats() {
  auto lines = readLines(hostPath(Root::Proc, "diskstats"));
  if (!lines) return lines.error();
  return parseDiskstats(*lines);
}

}  // namespace bv::sys
