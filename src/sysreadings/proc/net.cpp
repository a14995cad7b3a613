#include "sysreadings/proc/net.hpp"

#include <algorithm>
#include <string_view>

#include "sysreadings/text/fields.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/text/numbers.hpp"
#include "sysreadings/text/roots.hpp"

namespace bv::sys {
namespace {

constexpr size_t kHeaderLines = 2;
constexpr double kWindowSeconds = 0.5;  // nominal, whatever the real gap was

// The counters read from the fields after the colon, in the order they are
// parsed; the receive frame/compressed/multicast and send
// collisions/carrier/compressed columns are never looked at.
struct CounterField {
  size_t index;
  std::uint64_t NicCounters::*counter;
};
constexpr CounterField kCounterFields[] = {
    {0, &NicCounters::rxBytes},   {1, &NicCounters::rxPackets}, {2, &NicCounters::rxErrors},
    {3, &NicCounters::rxDrops},   {4, &NicCounters::rxFifo},    {8, &NicCounters::txBytes},
    {9, &NicCounters::txPackets}, {10, &NicCounters::txErrors}, {11, &NicCounters::txDrops},
    {12, &NicCounters::txFifo},
};
constexpr size_t kFieldsNeeded = 13;

// Appends the interface of one line to the sample; lines to skip add
// nothing. An error ends the whole reading.
Status appendInterface(std::string_view line, NicSample& sample) {
  const size_t colon = line.rfind(':');
  if (colon == std::string_view::npos) return okStatus();
  std::string_view name = trimSpace(line.substr(0, colon));
  std::vector<std::string_view> fields = splitFields(line.substr(colon + 1));
  if (name.empty() || fields.size() < kFieldsNeeded) return okStatus();
  NicCounters counters;
  for (const auto& field : kCounterFields) {
    auto value = parseUint64(fields[field.index]);
    if (!value) return value.error();
    counters.*field.counter = *value;
  }
  counters.name = std::string(name);
  sample.push_back(std::move(counters));
  return okStatus();
}

double perSecond(std::uint64_t bytes) { return static_cast<double>(bytes) / kWindowSeconds; }

}  // namespace

Result<NicSample> parseNicCounters(const std::vector<std::string>& lines) {
  NicSample sample;
  for (size_t i = kHeaderLines; i < lines.size(); ++i) {
    if (Status appended = appendInterface(lines[i], sample); !appended) return appended.error();
  }
  return sample;
}

Result<NicSample> ReadNicCounters() {
  auto lines = readLines(hostPath(Root::Proc, "net/dev"));
  if (!lines) return lines.error();
  return parseNicCounters(*lines);
}

NetThroughput computeThroughput(const NicSample& first, const NicSample& second) {
  NetThroughput net;
  std::uint64_t sumDeltaIn = 0, sumDeltaOut = 0;
  const size_t paired = std::min(first.size(), second.size());
  for (size_t j = 0; j < paired; ++j) {
    const NicCounters& now = second[j];
    const std::uint64_t dIn = now.rxBytes - first[j].rxBytes;
    const std::uint64_t dOut = now.txBytes - first[j].txBytes;
    net.devices.push_back({now.name, perSecond(dIn), perSecond(dOut), now.rxBytes, now.txBytes});
    if (now.name == "lo") continue;
    sumDeltaIn += dIn;
    sumDeltaOut += dOut;
    net.totalIn += now.rxBytes;
    net.totalOut += now.txBytes;
  }
  // The summed integer differences are converted once, so wrapped terms can cancel.
  net.deltaIn = perSecond(sumDeltaIn);
  net.deltaOut = perSecond(sumDeltaOut);
  return net;
}

}  // namespace bv::sys
