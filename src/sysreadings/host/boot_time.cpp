/*
 * Finds the boot time by one of two routes. ReadBootTime asks the virtualization probe first, then
 * reads one file and passes its lines to the matching parser: uptime is subtracted from the
 * current time, while btime is taken as it stands. An error on the chosen route is returned
 * without trying the other.
 */
#include "sysreadings/host/boot_time.hpp"

#include <cmath>
#include <string_view>

#include "sysreadings/text/fields.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/text/numbers.hpp"
#include "sysreadings/text/roots.hpp"
#include "sysreadings/host/virtualization.hpp"

namespace bv::sys {
namespace {

// Drops the fraction. A negative value wraps as unsigned 64-bit arithmetic
// does; values beyond 64 bits saturate instead of being undefined.
std::uint64_t wholeSeconds(double seconds) {
  double whole = std::trunc(seconds);
  // The bound is tested before the cast, as converting an out-of-range double is undefined.
  if (whole >= 0) return whole < 0x1p64 ? static_cast<std::uint64_t>(whole) : UINT64_MAX;
  // Going through the signed type gives the wrap: -1.5 is truncated to -1 and becomes 2^64 - 1.
  if (whole >= -0x1p63) return static_cast<std::uint64_t>(static_cast<std::int64_t>(whole));
  // NaN also ends here, since it fails both comparisons.
  return static_cast<std::uint64_t>(INT64_MIN);
}

bool insideContainerGuest(const Virtualization& pair) {
  return pair.role == "guest" && (pair.system == "lxc" || pair.system == "docker");
}

}  // namespace

Result<std::uint64_t> bootTimeFromUptime(const std::vector<std::string>& lines,
                                         std::uint64_t nowSeconds) {
  if (lines.size() != 1) return Error{"wrong uptime format"};
  std::vector<std::string_view> found = splitFields(lines.front());
  if (found.empty()) return Error{"wrong uptime format"};
  auto uptime = parseDouble(found.front());
  if (!uptime) return uptime.error();
  // With now at 1000 and an uptime of "12.9" the result is 988. An uptime larger than now wraps
  // around.
  return nowSeconds - wholeSeconds(*uptime);
}

Result<std::uint64_t> bootTimeFromStat(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // The first line with this prefix decides: if it is malformed, later lines are not tried.
    if (!line.starts_with("btime")) continue;
    std::vector<std::string_view> found = splitFields(line);
    if (found.size() != 2) return Error{"wrong btime format"};
    auto seconds = parseInt64(found[1]);
    if (!seconds) return seconds.error();
    return static_cast<std::uint64_t>(*seconds);
  }
  return Error{"could not find btime"};
}

Result<std::uint64_t> ReadBootTime(const System& system) {
  if (insideContainerGuest(ProbeVirtualization())) {
    auto lines = readLines(hostPath(Root::Proc, "uptime"));
    if (!lines) return lines.error();
    return bootTimeFromUptime(*lines, system.nowSeconds());
  }
  auto lines = readLines(hostPath(Root::Proc, "stat"));
  if (!lines) return lines.error();
  return bootTimeFromStat(*lines);
}

}  // namespace bv::sys
