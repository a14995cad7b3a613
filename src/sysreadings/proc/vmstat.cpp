/*
 * Picks four paging counters out of vmstat's lines by name and returns them unscaled; an
 * unreadable file or a failed lookup is passed on as an error.
 */
#include "sysreadings/proc/vmstat.hpp"

#include <string_view>

#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/text/named_values.hpp"
#include "sysreadings/text/roots.hpp"

namespace bv::sys {

Result<VmstatCounts> parseVmstatCounts(const std::vector<std::string>& lines) {
  static constexpr std::string_view kNames[] = {"pswpin", "pswpout", "pgfault", "pgmajfault"};
  auto values = namedValues(lines, kNames, "vmstat");
  if (!values) return values.error();
  const std::vector<std::uint64_t>& v = *values;
  // The indexes follow the order of `kNames`, so the two must be changed together.
  return VmstatCounts{.pswpin = v[0], .pswpout = v[1], .pgfault = v[2], .pgmajfault = v[3]};
}

Result<VmstatCounts> ReadVmstatCounts() {
  auto lines = readLines(hostPath(Root::Proc, "vmstat"));
  if (!lines) return lines.error();
  return parseVmstatCounts(*lines);
}

}  // namespace bv::sys
