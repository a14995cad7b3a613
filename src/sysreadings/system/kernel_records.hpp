#pragma once
// The kernel's sysinfo and statfs records widened to the seam's fixed-width
// ones. On 32-bit targets sysinfo's sizes are a 32-bit unsigned long, so
// each value is widened here, before any product is formed from it.

#include <sys/statfs.h>
#include <sys/sysinfo.h>

#include "sysreadings/system/system.hpp"

namespace bv::sys {

SysInfo sysInfoFrom(const struct sysinfo& info);
// The 64-bit form of statfs, whose block counts are 64-bit on every target.
FsStats fsStatsFrom(const struct statfs64& stats);

}  // namespace bv::sys
