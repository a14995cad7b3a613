// meminfo, zoneinfo and vmstat texts; some also read through the files, so
// the readers' own arithmetic runs on them.

#include "fuzz_support.hpp"
#include "sysreadings/proc/memory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  std::string_view text = fuzz::asText(data, size);
  std::vector<std::string> lines = fuzz::asLines(text);
  auto values = sys::parseMeminfo(lines);
  std::uint64_t low = sys::sumLowWatermarks(lines);
  if (values) sys::estimateAvailable(*values, low * 4096);
  sys::SysInfo info;
  info.totalSwap = low;
  info.freeSwap = values ? values->memory.swapfree : 0;
  info.memUnit = 4096;
  sys::SwapMemory swap = sys::swapFrom(info, lines);
  fuzz::require(swap.usedPercent == swap.usedPercent, "the swap percentage is a number");

  // Files are slow to write; a quarter of the inputs take that road.
  if (size % 4 != 0) return 0;
  const fuzz::FuzzRoots& roots = fuzz::FuzzRoots::instance();
  roots.write("proc/meminfo", text);
  roots.write("proc/zoneinfo", text);
  auto memory = sys::ReadVirtualMemory(fuzz::FixedSystem());
  fuzz::require(memory.ok() == values.ok(), "the reader fails as the parser does");
  if (memory) {
    fuzz::require(memory->usedPercent == memory->usedPercent, "the used percentage is a number");
  }
  // /metrics's reading: the same record, or an error where /stat's gave
  // zeros for lack of a MemTotal line.
  auto strict = sys::ReadVirtualMemoryStrictly(fuzz::FixedSystem());
  fuzz::require(!strict || (memory && strict->total == memory->total &&
                            strict->available == memory->available && strict->used == memory->used),
                "the strict reading is the record or an error");
  fuzz::require(strict || !memory || !values->hasMemTotal,
                "the strict reading fails only for cause");
  return 0;
}
