// The net/dev counters, and the throughput between the sample and itself
// with its records shifted by one.

#include "fuzz_support.hpp"
#include "sysreadings/proc/net.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  auto sample = sys::parseNicCounters(fuzz::asLines(fuzz::asText(data, size)));
  if (!sample) {
    fuzz::require(sample.error().message.starts_with("parsing \""), "errors quote the field");
    return 0;
  }
  sys::NicSample shifted(sample->begin() + (sample->empty() ? 0 : 1), sample->end());
  sys::NetThroughput net = sys::computeThroughput(*sample, shifted);
  fuzz::require(net.devices.size() == shifted.size(), "one device per paired record");
  sys::computeThroughput(shifted, *sample);
  return 0;
}
