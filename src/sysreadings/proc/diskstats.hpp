#pragma once
// Block device I/O counters from "diskstats" under the process root. The
// kernel counts sectors of 512 bytes whatever the device's own sector size,
// and times in milliseconds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace bv::sys {

struct DiskStats {
  std::string name;
  std::uint64_t readsCompleted = 0, readsMerged = 0, sectorsRead = 0, readMs = 0;
  std::uint64_t writesCompleted = 0, writesMerged = 0, sectorsWritten = 0, writeMs = 0;
  std::uint64_t ioInProgress = 0;  // now, not a counter
  std::uint64_t ioMs = 0, weightedIoMs = 0;
};

inline constexpr std::uint64_t kDiskSectorBytes = 512;

// One record per line of the devices that `isReportedDisk` accepts, in file
// order. Lines with fewer than the 14 fields of kernel 2.6 are passed over
// (the kernel never writes them); a counter that is not a decimal number
// fails the whole reading with the number parser's error.
Result<std::vector<DiskStats>> parseDiskstats(const std::vector<std::string>& lines);

// Also fails with the open error ("open <path>: <reason>").
Result<std::vector<DiskStats>> ReadDiskstats();

// Whole disks only, as the node exporter reports them by default: false for
// partitions (sda1, xvdb2, nvme0n1p1, mmcblk0p1), whose I/O their disk
// counts already, and for ram, zram, loop and floppy devices.
bool isReportedDisk(std::string_view name);

}  // namespace bv::sys
