// The lab itself, seen through Debian's mtr: the path and each hook.

#include <gtest/gtest.h>

#include "lab.hpp"
#include "mtr_tool.hpp"
#include "unit/support/skip.hpp"

namespace netlab {
namespace {

TEST(Lab, RoutesBothFamiliesThroughTwoRoutersAndItsHooksBite) {
  Lab lab;
  if (!lab.ready()) BV_SKIP(lab.failure());
  // UDP probes (-u) here; the IPv6 trace of the silent router below uses mtr's default, ICMP.
  for (const auto& [target, hops] : {std::pair{kTarget4, kHops4}, std::pair{kTarget6, kHops6}}) {
    MtrReport report = runMtr(lab, target, 3, 0.2, {"-u"});
    ASSERT_TRUE(report.ok) << report.output;
    EXPECT_EQ(hostsOf(report.hubs), hops) << report.output;
  }
  // Everything r1 forwards outwards is dropped: r1 answers, nothing beyond.
  ASSERT_TRUE(lab.loss("r1", 100)) << lab.failure();
  MtrReport lossy = runMtr(lab, kTarget4, 3, 0.2, {"-u"});
  ASSERT_TRUE(lossy.ok) << lossy.output;
  // Stops the test before hubs[1] is read, should the report hold fewer hops.
  ASSERT_GE(lossy.hubs.size(), 2u) << lossy.output;
  EXPECT_EQ(lossy.hubs[0].host, "192.0.2.1");
  // r1 sends its own answers back to the host, so dropping what it forwards outwards costs it
  // nothing.
  EXPECT_EQ(lossy.hubs[0].loss, 0);
  EXPECT_EQ(lossy.hubs[1].loss, 100) << lossy.output;
}

TEST(Lab, ASilentRouterLeavesAGapAndShapingTakes) {
  Lab lab;
  if (!lab.ready()) BV_SKIP(lab.failure());
  ASSERT_TRUE(lab.silent("r2")) << lab.failure();
  MtrReport report = runMtr(lab, kTarget6, 3, 0.2);
  ASSERT_TRUE(report.ok) << report.output;
  EXPECT_EQ(hostsOf(report.hubs), (std::vector<std::string>{kHops6[0], "???", kHops6[2]}))
      << report.output;
  ASSERT_TRUE(lab.shape(20)) << lab.failure();
  // Asks the kernel what is installed on the target's t0, rather than relying on the script's exit
  // status alone.
  Ran qdisc = lab.run("target", {"tc", "qdisc", "show", "dev", "t0"});
  EXPECT_NE(qdisc.output.find("tbf"), std::string::npos) << qdisc.output;
  EXPECT_NE(qdisc.output.find("rate 20Mbit"), std::string::npos) << qdisc.output;
}

}  // namespace
}  // namespace netlab
