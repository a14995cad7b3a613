/*
 * Turns CPU usage and network throughput readings into JSON values, without reading or calculating
 * anything itself. The overall network figures are copied from the reading rather than summed from
 * the devices, so an interface replaced under a repeated name doesn't change them.
 */
#include "stat/stat.hpp"

namespace bv::stat {
namespace {

json::Object inOut(json::Value in, json::Value out) {
  return json::Object{{"in", std::move(in)}, {"out", std::move(out)}};
}

}  // namespace

json::Value cpuToJson(const sys::CpuUsage& usage) {
  json::Array single(usage.single.begin(), usage.single.end());
  return json::Object{{"multi", usage.multi}, {"single", std::move(single)}};
}

// With no interfaces, `devices` is still written, as an empty object.
json::Value netToJson(const sys::NetThroughput& throughput) {
  json::Object devices;
  for (const auto& device : throughput.devices) {
    // A later interface of the same name replaces the earlier one.
    devices[device.name] = json::Object{{"delta", inOut(device.deltaIn, device.deltaOut)},
                                        {"total", inOut(device.totalIn, device.totalOut)}};
  }
  return json::Object{{"devices", std::move(devices)},
                      {"delta", inOut(throughput.deltaIn, throughput.deltaOut)},
                      {"total", inOut(throughput.totalIn, throughput.totalOut)}};
}

}  // namespace bv::stat
