// The uptime and stat texts that give the boot time.

#include "fuzz_support.hpp"
#include "sysreadings/host/boot_time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  std::vector<std::string> lines = fuzz::asLines(fuzz::asText(data, size));
  // The second argument is constant, so the result depends on the input lines alone.
  auto fromUptime = sys::bootTimeFromUptime(lines, 1700000000);
  if (!fromUptime) fuzz::require(!fromUptime.error().message.empty(), "errors say why");
  // The same lines go to both parsers; either may refuse them, but not without a message.
  auto fromStat = sys::bootTimeFromStat(lines);
  if (!fromStat) fuzz::require(!fromStat.error().message.empty(), "errors say why");
  return 0;
}
