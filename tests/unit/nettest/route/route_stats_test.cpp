#include "nettest/route/route_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "json/writer.hpp"

namespace bv::nettest {
namespace {

TEST(HopStats, FiguresAsMtrReportsThem) {
  HopStats hop;
  for (int i = 0; i < 5; ++i) hop.countSent();
  hop.addReply(2.0, "192.0.2.1");
  hop.addReply(4.0, "192.0.2.9");  // another address later: the first stays
  hop.addReply(1.0, "192.0.2.1");
  hop.addReply(3.0, "192.0.2.1");
  EXPECT_EQ(hop.address(), "192.0.2.1");
  EXPECT_EQ(hop.sent(), 5u);
  EXPECT_EQ(hop.received(), 4u);
  EXPECT_DOUBLE_EQ(hop.lossPercent(), 20);
  EXPECT_DOUBLE_EQ(hop.lastMs(), 3);
  EXPECT_DOUBLE_EQ(hop.avgMs(), 2.5);
  EXPECT_DOUBLE_EQ(hop.bestMs(), 1);
  EXPECT_DOUBLE_EQ(hop.worstMs(), 4);
  EXPECT_DOUBLE_EQ(hop.stdevMs(), std::sqrt(5.0 / 3.0));  // sample deviation, n - 1
}

TEST(HopStats, SilentAndSingleReplyHops) {
  HopStats silent;
  for (int i = 0; i < 3; ++i) silent.countSent();
  EXPECT_EQ(silent.address(), "");
  EXPECT_DOUBLE_EQ(silent.lossPercent(), 100);
  EXPECT_DOUBLE_EQ(silent.avgMs(), 0);
  EXPECT_DOUBLE_EQ(silent.stdevMs(), 0);
  HopStats once;
  for (int i = 0; i < 3; ++i) once.countSent();
  once.addReply(7.5, "2001:db8::1");
  EXPECT_DOUBLE_EQ(once.lossPercent(), 2.0 / 3.0 * 100);  // division first, as everywhere
  EXPECT_DOUBLE_EQ(once.stdevMs(), 0);
  EXPECT_DOUBLE_EQ(once.bestMs(), 7.5);
  EXPECT_DOUBLE_EQ(HopStats().lossPercent(), 0);
}

// Which hops answered ("" for none), where the path ended: how many are shown.
TEST(RouteStats, ShowsHopsAsMtrDoes) {
  const struct {
    std::vector<const char*> answered;
    std::optional<int> endHop;
    int shown;
  } cases[] = {
      {{"a", "b", "c"}, 3, 3},
      {{"a", "", "c"}, 3, 3},             // a silent hop in the middle stays
      {{"a", "b", "c", "c"}, 3, 3},       // probes past the end are left out
      {{"a", "b"}, std::nullopt, 3},      // the path goes on unseen: one more
      {{"a", "", "b", "", ""}, std::nullopt, 4},
      {{}, std::nullopt, 0},              // nothing answered
      {{"", "", "", "", "a"}, 1, 1},      // ended at the first hop (unreachable)
  };
  for (const auto& c : cases) {
    RouteStats stats(30);
    for (size_t i = 0; i < c.answered.size(); ++i) {
      stats.hops[i].countSent();
      if (*c.answered[i] != '\0') stats.hops[i].addReply(1, c.answered[i]);
    }
    stats.endHop = c.endHop;
    EXPECT_EQ(stats.shownHops(), c.shown) << c.answered.size() << " hops";
  }
  RouteStats last(30);
  last.hops[29].addReply(1, "a");
  EXPECT_EQ(last.shownHops(), 30);  // not past the last TTL probed
}

TEST(RouteJson, WritesTheReportInKeyOrderWithTimesInMicroseconds) {
  RouteStats stats(30);
  stats.hops[0].countSent();
  stats.hops[0].countSent();
  stats.hops[0].addReply(0.1234567, "192.0.2.1");
  stats.hops[0].addReply(0.2, "192.0.2.1");
  stats.hops[1].countSent();
  stats.hops[1].countSent();
  stats.hops[2].countSent();
  stats.hops[2].countSent();
  stats.hops[2].addReply(1.5, "203.0.113.2");
  stats.endHop = 3;
  EXPECT_EQ(json::write(routeJson("db1", 2, "203.0.113.2", stats)),
            R"({"address":"203.0.113.2","count":2,"hops":[)"
            R"({"address":"192.0.2.1","avgMs":0.162,"bestMs":0.123,"hop":1,"lastMs":0.2,)"
            R"("lossPercent":0,"received":2,"sent":2,"stdevMs":0.054,"worstMs":0.2},)"
            R"({"address":"","avgMs":0,"bestMs":0,"hop":2,"lastMs":0,)"
            R"("lossPercent":100,"received":0,"sent":2,"stdevMs":0,"worstMs":0},)"
            R"({"address":"203.0.113.2","avgMs":1.5,"bestMs":1.5,"hop":3,"lastMs":1.5,)"
            R"("lossPercent":50,"received":1,"sent":2,"stdevMs":0,"worstMs":1.5}],"host":"db1"})");
}

}  // namespace
}  // namespace bv::nettest
