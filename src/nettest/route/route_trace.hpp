#pragma once
// A route trace on the event loop: `count` rounds, one an interval apart,
// each sending one probe per TTL from 1 up to the hop where the path ends
// (30 until that is known), then waiting for the replies without blocking:
// the loop wakes for each reply and for the next round. After the last
// round it waits for outstanding probes at most their timeout.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>

#include "nettest/refusal.hpp"
#include "nettest/route/route_stats.hpp"

namespace bv::nettest {

struct TraceTiming {
  std::chrono::milliseconds interval;      // from one round to the next
  std::chrono::milliseconds probeTimeout;  // a reply later than this is a loss
};

// One round a second, as mtr; a probe unanswered after 3 s is lost. A test
// build of the agent may read shorter ones from its environment
// (trace_timing.cpp).
TraceTiming traceTiming();

inline constexpr int kMaxHops = 30;

struct TraceOutcome {
  RouteStats stats{kMaxHops};
  bool stopped = false;  // `stop` said so before the last round ended
};

// Traces the route to `target`. `stop` is asked as replies and rounds
// come; once it says true the trace ends early. AgentFailed when no probe
// socket opens, or when not one probe of the first round could be sent.
boost::asio::awaitable<Checked<TraceOutcome>> traceRoute(boost::asio::ip::address target, int count,
                                                         TraceTiming timing,
                                                         std::function<bool()> stop);

}  // namespace bv::nettest
