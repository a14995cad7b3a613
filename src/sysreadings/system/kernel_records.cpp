/*
 * Copies the kernel's sysinfo and statfs64 records field by field and scales nothing: swap sizes
 * stay in units of mem_unit and block counts stay counts, so a byte figure still needs its
 * multiplication.
 */
#include "sysreadings/system/kernel_records.hpp"

namespace bv::sys {

SysInfo sysInfoFrom(const struct sysinfo& info) {
  return SysInfo{static_cast<std::int64_t>(info.uptime), static_cast<std::uint64_t>(info.totalswap),
                 static_cast<std::uint64_t>(info.freeswap),
                 static_cast<std::uint64_t>(info.mem_unit)};
}

FsStats fsStatsFrom(const struct statfs64& stats) {
  return FsStats{
      static_cast<std::uint64_t>(stats.f_bsize), static_cast<std::uint64_t>(stats.f_blocks),
      static_cast<std::uint64_t>(stats.f_bfree), static_cast<std::uint64_t>(stats.f_bavail),
      static_cast<std::uint64_t>(stats.f_files), static_cast<std::uint64_t>(stats.f_ffree)};
}

}  // namespace bv::sys
