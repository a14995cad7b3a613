#pragma once
// Paging counters from "vmstat" under the process root, as the kernel counts
// them (pages and faults, not scaled to bytes as the swap record's are).

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace bv::sys {

struct VmstatCounts {
  std::uint64_t pswpin = 0, pswpout = 0;      // pages swapped in and out since boot
  std::uint64_t pgfault = 0, pgmajfault = 0;  // page faults, and those that read from disk
};

// From the lines of those four names (the first of each counts). Fails with
// `no "<name>" line in vmstat` when one is missing, and with the number
// parser's error when its value is not a decimal number.
Result<VmstatCounts> parseVmstatCounts(const std::vector<std::string>& lines);

// Also fails with the open error ("open <path>: <reason>").
Result<VmstatCounts> ReadVmstatCounts();

}  // namespace bv::sys
