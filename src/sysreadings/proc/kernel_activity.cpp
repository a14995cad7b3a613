/*
 * Parses the activity counters and, in ReadStatFile, the per-CPU times from the same lines. The
 * two parses are independent, so a missing counter leaves the CPU times usable.
 */
#include "sysreadings/proc/kernel_activity.hpp"

#include <string_view>

#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/text/named_values.hpp"
#include "sysreadings/text/roots.hpp"

namespace bv::sys {

Result<KernelActivity> parseKernelActivity(const std::vector<std::string>& statLines) {
  // The order fixes the indexes below: v[0] is ctxt, v[3] is procs_blocked.
  static constexpr std::string_view kNames[] = {"ctxt", "processes", "procs_running",
                                                "procs_blocked"};
  auto values = namedValues(statLines, kNames, "stat");
  if (!values) return values.error();
  const std::vector<std::uint64_t>& v = *values;
  return KernelActivity{
      .contextSwitches = v[0], .forks = v[1], .procsRunning = v[2], .procsBlocked = v[3]};
}

StatFile ReadStatFile() {
  auto lines = readLines(hostPath(Root::Proc, "stat"));
  if (!lines) return {{}, lines.error()};
  return {parseCpuTimes(*lines), parseKernelActivity(*lines)};
}

}  // namespace bv::sys
