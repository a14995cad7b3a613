#include "nettest/route/route_trace.hpp"

#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nettest/route/probe_socket.hpp"
#include "unit/support/loopback.hpp"
#include "unit/support/skip.hpp"

namespace bv::nettest {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;

Checked<TraceOutcome> trace(const char* target, int count, std::function<bool()> stop = [] { return false; }) {
  asio::io_context loop;
  auto result = asio::co_spawn(loop, traceRoute(ip::make_address(target), count, {100ms, 2s}, stop),
                               asio::use_future);
  loop.run();
  return result.get();
}

// Loopback is the one route a unit test may trace: the target is the first
// hop, and it answers every probe with port unreachable. No privilege used.
TEST(TraceRoute, LoopbackIsOneHopThatAnswersEveryProbe) {
  for (const char* target : {"127.0.0.1", "::1"}) {
    if (std::string_view(target) == "::1" && !testsupport::hasIpv6Loopback()) BV_SKIP("no IPv6 loopback here");
    Checked<TraceOutcome> traced = trace(target, 3);
    ASSERT_TRUE(std::holds_alternative<TraceOutcome>(traced)) << std::get<Refusal>(traced).message;
    const TraceOutcome& outcome = std::get<TraceOutcome>(traced);
    EXPECT_FALSE(outcome.stopped);
    ASSERT_EQ(outcome.stats.shownHops(), 1) << target;
    EXPECT_EQ(outcome.stats.endHop, 1);
    const HopStats& hop = outcome.stats.hops[0];
    EXPECT_EQ(hop.address(), target);
    EXPECT_EQ(hop.sent(), 3u);
    EXPECT_EQ(hop.received(), 3u);
    EXPECT_GE(hop.bestMs(), 0);
    EXPECT_LT(hop.worstMs(), 2000);
    // Only the first round went past the first hop.
    EXPECT_EQ(outcome.stats.hops[1].sent(), 1u);
  }
}

TEST(TraceRoute, EndsEarlyWhenToldToStop) {
  int asked = 0;
  const auto started = std::chrono::steady_clock::now();
  Checked<TraceOutcome> traced = trace("127.0.0.1", 100, [&] { return ++asked > 3; });
  ASSERT_TRUE(std::holds_alternative<TraceOutcome>(traced));
  EXPECT_TRUE(std::get<TraceOutcome>(traced).stopped);
  // A hundred rounds would take ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(IcmpMeaning, TimeExceededGoesOnUnreachableEndsPortUnreachableIsTheTargets) {
  const struct {
    std::uint8_t origin, type, code;
    std::optional<bool> final;
    bool fromDestination;
  } cases[] = {
      {SO_EE_ORIGIN_ICMP, 11, 0, false, false},
      {SO_EE_ORIGIN_ICMP, 3, 3, true, true},     // port unreachable
      {SO_EE_ORIGIN_ICMP, 3, 1, true, false},    // host unreachable, from a router
      {SO_EE_ORIGIN_ICMP, 3, 13, true, false},   // administratively prohibited
      {SO_EE_ORIGIN_ICMP6, 3, 0, false, false},
      {SO_EE_ORIGIN_ICMP6, 1, 4, true, true},
      {SO_EE_ORIGIN_ICMP6, 1, 3, true, false},   // address unreachable
      {SO_EE_ORIGIN_ICMP, 0, 0, std::nullopt, false},     // an echo reply is none
      {SO_EE_ORIGIN_ICMP6, 11, 0, std::nullopt, false},   // IPv4's number in IPv6
      {SO_EE_ORIGIN_LOCAL, 3, 3, std::nullopt, false},    // a local error
  };
  for (const auto& c : cases) {
    std::optional<IcmpMeaning> meaning = meaningOf(c.origin, c.type, c.code);
    ASSERT_EQ(meaning.has_value(), c.final.has_value()) << int(c.origin) << " " << int(c.type);
    if (!meaning) continue;
    EXPECT_EQ(meaning->final, *c.final) << int(c.origin) << " " << int(c.type) << " " << int(c.code);
    EXPECT_EQ(meaning->fromDestination, c.fromDestination) << int(c.type) << " " << int(c.code);
  }
}

}  // namespace
}  // namespace bv::nettest
