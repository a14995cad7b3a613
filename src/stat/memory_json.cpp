/*
 * Builds the memory member from two separate readings, one for virtual memory and one for swap,
 * each turned into its own record and then joined under `virtual` and `swap`. Values are passed on
 * unconverted, so units and percentages are those of the readings.
 */
#include "stat/stat.hpp"

namespace bv::stat {
namespace {

// Fields are added without a condition, so a figure that is zero still appears in the record.
json::Record virtualRecord(const sys::VirtualMemory& m) {
  json::Record r;
  r.add("total", m.total).add("available", m.available).add("used", m.used);
  r.add("usedPercent", m.usedPercent).add("free", m.free).add("active", m.active);
  r.add("inactive", m.inactive).add("wired", m.wired).add("laundry", m.laundry);
  r.add("buffers", m.buffers).add("cached", m.cached).add("writeback", m.writeback);
  r.add("dirty", m.dirty).add("writebacktmp", m.writebacktmp).add("shared", m.shared);
  r.add("slab", m.slab).add("sreclaimable", m.sreclaimable).add("sunreclaim", m.sunreclaim);
  r.add("pagetables", m.pagetables).add("swapcached", m.swapcached);
  r.add("commitlimit", m.commitlimit).add("committedas", m.committedas);
  r.add("hightotal", m.hightotal).add("highfree", m.highfree);
  r.add("lowtotal", m.lowtotal).add("lowfree", m.lowfree);
  r.add("swaptotal", m.swaptotal).add("swapfree", m.swapfree).add("mapped", m.mapped);
  r.add("vmalloctotal", m.vmalloctotal).add("vmallocused", m.vmallocused);
  r.add("vmallocchunk", m.vmallocchunk).add("hugepagestotal", m.hugepagestotal);
  r.add("hugepagesfree", m.hugepagesfree).add("hugepagesize", m.hugepagesize);
  return r;
}

json::Record swapRecord(const sys::SwapMemory& s) {
  json::Record r;
  r.add("total", s.total).add("used", s.used).add("free", s.free);
  r.add("usedPercent", s.usedPercent).add("sin", s.sin).add("sout", s.sout);
  r.add("pgin", s.pgin).add("pgout", s.pgout).add("pgfault", s.pgfault);
  r.add("pgmajfault", s.pgmajfault);
  return r;
}

}  // namespace

// Both readings must already have succeeded, since there is no way to report a missing one here;
// collectAfterWindow returns the error before it gets this far.
json::Value memToJson(const sys::VirtualMemory& memory, const sys::SwapMemory& swap) {
  return json::Object{{"virtual", virtualRecord(memory)}, {"swap", swapRecord(swap)}};
}

}  // namespace bv::stat
