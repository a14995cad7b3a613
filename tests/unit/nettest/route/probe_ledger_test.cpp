/*
 * Exercises the bookkeeping behind a route trace with no network and no waiting. Sending records a
 * probe for a TTL and returns the port that identifies it; a reply naming that port is credited to
 * that probe's hop. Final replies shorten the path, which in turn limits which probes are still
 * worth waiting for. Ports are a finite ring, so they are reused once their probes are no longer
 * in flight.
 */
#include "nettest/route/probe_ledger.hpp"

#include <gtest/gtest.h>

#include <set>

namespace bv::nettest {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

const ip::address kRouter = ip::make_address("192.0.2.1");
const ip::address kTarget = ip::make_address("203.0.113.2");
// Times are passed in by the caller, so seconds of timeout can be tested at once from this fixed
// start.
const Clock::time_point t0{};

Reply reply(std::uint16_t port, std::optional<ip::address> from, bool final, Clock::time_point at) {
  return Reply{port, from, final, at};
}

TEST(ProbeLedger, ALateReplyCountsForItsOwnProbe) {
  ProbeLedger ledger(30, 3s);
  const std::uint16_t first = ledger.send(2, t0);
  const std::uint16_t second = ledger.send(2, t0 + 1s);
  EXPECT_NE(first, second);
  // The first round's reply arrives after the second round was sent.
  ledger.answer(reply(first, kRouter, false, t0 + 1500ms));
  ledger.answer(reply(second, kRouter, false, t0 + 1010ms));
  // Hops are indexed from zero, so TTL 2 is entry 1.
  const HopStats& hop = ledger.stats().hops[1];
  EXPECT_EQ(hop.sent(), 2u);
  EXPECT_EQ(hop.received(), 2u);
  // 1500 ms from the first send at 0, and 1010 - 1000 = 10 ms for the second. Matching the late
  // reply to the latest probe instead would have given 500 ms.
  EXPECT_DOUBLE_EQ(hop.worstMs(), 1500);
  EXPECT_DOUBLE_EQ(hop.bestMs(), 10);
  EXPECT_EQ(hop.address(), "192.0.2.1");
}

TEST(ProbeLedger, AReplyWithoutItsSendersAddressCountsForTheHop) {
  ProbeLedger ledger(30, 3s);
  const std::uint16_t first = ledger.send(1, t0);
  const std::uint16_t second = ledger.send(1, t0 + 1s);
  ledger.answer(reply(first, std::nullopt, false, t0 + 1ms));
  EXPECT_EQ(ledger.stats().hops[0].received(), 1u);
  // An unknown address reads as an empty string, yet the reply has been counted.
  EXPECT_EQ(ledger.stats().hops[0].address(), "");
  ledger.answer(reply(second, kRouter, false, t0 + 1s + 1ms));
  EXPECT_EQ(ledger.stats().hops[0].address(), "192.0.2.1");  // the first one known
}

TEST(ProbeLedger, IgnoresRepliesToNoProbeInFlight) {
  ProbeLedger ledger(30, 3s);
  const std::uint16_t port = ledger.send(1, t0);
  const std::uint16_t late = ledger.send(1, t0);
  ledger.answer(reply(port, kRouter, false, t0 + 5ms));
  ledger.answer(reply(port, kRouter, false, t0 + 6ms));     // the same probe again
  ledger.answer(reply(33000, kRouter, false, t0 + 6ms));    // a port never used
  ledger.answer(reply(late, kRouter, false, t0 + 3001ms));  // after the timeout: lost
  EXPECT_EQ(ledger.stats().hops[0].sent(), 2u);
  // The lost probe still counts as sent, so the hop shows 2 sent and 1 received.
  EXPECT_EQ(ledger.stats().hops[0].received(), 1u);
  // The duplicate at 6 ms did not overwrite the first reply's 5 ms.
  EXPECT_DOUBLE_EQ(ledger.stats().hops[0].lastMs(), 5);
}

TEST(ProbeLedger, TheEarliestFinalReplyEndsThePath) {
  ProbeLedger ledger(30, 3s);
  EXPECT_EQ(ledger.probeLimit(), 30);
  std::vector<std::uint16_t> ports;
  // Index i holds the port of TTL i + 1, so ports[4] below is TTL 5.
  for (int ttl = 1; ttl <= 30; ++ttl) ports.push_back(ledger.send(ttl, t0));
  ledger.answer(reply(ports[4], kTarget, true, t0 + 1ms));  // TTL 5 reached it first
  EXPECT_EQ(ledger.stats().endHop, 5);
  EXPECT_EQ(ledger.probeLimit(), 5);
  ledger.answer(reply(ports[2], kTarget, true, t0 + 2ms));  // TTL 3 did too
  // TTL 10 also reached the target, but a later hop must not move the end back out from 3.
  ledger.answer(reply(ports[9], kTarget, true, t0 + 2ms));
  EXPECT_EQ(ledger.stats().endHop, 3);
  EXPECT_EQ(ledger.probeLimit(), 3);
  ledger.answer(reply(ports[1], kRouter, false, t0 + 2ms));
  // A router's reply from TTL 2 is not final and leaves the end where it is.
  EXPECT_EQ(ledger.stats().endHop, 3);
}

TEST(ProbeLedger, WaitsOnlyForProbesWithinTheLimitAndTheTimeout) {
  ProbeLedger ledger(30, 3s);
  std::vector<std::uint16_t> ports;
  for (int ttl = 1; ttl <= 4; ++ttl) ports.push_back(ledger.send(ttl, t0));
  EXPECT_TRUE(ledger.waiting(t0 + 1s));
  // The limit itself is already too late: a probe sent at t0 is given up at exactly 3 s.
  EXPECT_FALSE(ledger.waiting(t0 + 3s));  // all timed out
  ledger.answer(reply(ports[0], kRouter, false, t0 + 1ms));
  ledger.answer(reply(ports[1], kTarget, true, t0 + 1ms));
  // TTLs 3 and 4 lie past the end: nobody waits for them.
  EXPECT_FALSE(ledger.waiting(t0 + 2ms));
}

TEST(ProbeLedger, PortsComeRoundSkippingThoseInFlight) {
  ProbeLedger ledger(30, 3s);
  std::set<std::uint16_t> seen;
  const std::uint16_t held = ledger.send(1, t0 + 10s);  // stays in flight
  // Starting at 1 leaves room for the held port: together the sends use every port exactly once,
  // all at the same instant, so none can time out in between.
  for (int i = 1; i < ProbeLedger::kPorts; ++i) seen.insert(ledger.send(1, t0 + 10s));
  EXPECT_EQ(seen.size(), ProbeLedger::kPorts - 1u);
  EXPECT_FALSE(seen.contains(held));
  // The smallest port seen is the second of the range, which means the held probe took the first.
  EXPECT_EQ(*seen.begin(), ProbeLedger::kFirstPort + 1);
  EXPECT_EQ(*seen.rbegin(), ProbeLedger::kFirstPort + ProbeLedger::kPorts - 1);
  // All in flight but for those that time out by then: the oldest free ones.
  const std::uint16_t again = ledger.send(1, t0 + 14s);
  // This send comes 4 s after the others, past the 3 s timeout, so a port is free again. Only the
  // range is checked, not which port is chosen.
  EXPECT_GE(again, ProbeLedger::kFirstPort);
  EXPECT_LT(again, ProbeLedger::kFirstPort + ProbeLedger::kPorts);
}

}  // namespace
}  // namespace bv::nettest
