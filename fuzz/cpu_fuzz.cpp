// The stat file's per-CPU lines, and the busy fractions between two samples
// (the input's lines before and after the first "intr" line).

#include "fuzz_support.hpp"
#include "sysreadings/proc/cpu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  std::string_view text = fuzz::asText(data, size);
  size_t cut = std::min(text.find("intr"), text.size());
  sys::CpuSample first = sys::parseCpuTimes(fuzz::asLines(text.substr(0, cut)));
  sys::CpuSample second = sys::parseCpuTimes(fuzz::asLines(text.substr(cut)));
  sys::CpuUsage usage = sys::computeCpuUsage(first, second);
  fuzz::require(usage.single.size() == std::min(first.size(), second.size()),
                "one figure per paired record");
  return 0;
}
