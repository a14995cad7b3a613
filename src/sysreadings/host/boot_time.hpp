#pragma once
// The boot time in seconds since the epoch. Inside an lxc or docker guest it
// is now minus the process root's `uptime`; elsewhere the btime line of the
// process root's `stat`. The choice follows the (cached) virtualization probe.
//
// Errors: the open failure of the file read, the number parser's error, or
// "wrong uptime format", "could not find btime", "wrong btime format".

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::sys {

Result<std::uint64_t> ReadBootTime(const System& system);

// The two parsers over the files' lines.
Result<std::uint64_t> bootTimeFromUptime(const std::vector<std::string>& lines,
                                         std::uint64_t nowSeconds);
Result<std::uint64_t> bootTimeFromStat(const std::vector<std::string>& lines);

}  // namespace bv::sys
