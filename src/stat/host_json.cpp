/*
 * Builds the JSON record for the host reading by adding its fields one by one in the order
 * written. Nothing is filtered, so empty texts and zeros are added as well.
 */
#include "stat/stat.hpp"

namespace bv::stat {

json::Value hostToJson(const sys::HostRecord& h) {
  json::Record r;
  r.add("hostname", h.hostname).add("uptime", h.uptime).add("bootTime", h.bootTime);
  r.add("procs", h.procs).add("os", h.os).add("platform", h.platform);
  r.add("platformFamily", h.platformFamily).add("platformVersion", h.platformVersion);
  r.add("kernelVersion", h.kernelVersion).add("kernelArch", h.kernelArch);
  r.add("virtualizationSystem", h.virtualizationSystem);
  r.add("virtualizationRole", h.virtualizationRole).add("hostid", h.hostid);
  return r;
}

}  // namespace bv::stat
