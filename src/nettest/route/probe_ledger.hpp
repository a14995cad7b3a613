#pragma once
// The probes of one trace in flight: each gets a destination port of its
// own, so that a reply, which quotes the port, is put down to the probe's
// TTL even when it comes late, after the next round was sent. Pure; the
// clock is the caller's.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "nettest/route/route_stats.hpp"

namespace bv::nettest {

using Clock = std::chrono::steady_clock;

// A reply to a probe, as read from the socket.
struct Reply {
  std::uint16_t port = 0;  // the destination port of the probe it answers
  std::optional<boost::asio::ip::address> from;  // who answered, when the message says
  // The path ends here: the target answered (port unreachable, or data),
  // or a router said it cannot reach the target. Otherwise the probe's TTL
  // ran out at a router on the way.
  bool final = false;
  Clock::time_point at;  // when it arrived
};

class ProbeLedger {
 public:
  // The traceroute ports: 33434 up, a thousand and more of them, so that a
  // port comes round again only long after its probe timed out.
  static constexpr std::uint16_t kFirstPort = 33434;
  static constexpr std::uint16_t kPorts = 1024;

  ProbeLedger(int maxHops, std::chrono::milliseconds timeout);

  // Which TTLs a round probes: up to the end hop once it is known.
  int probeLimit() const;
  // Counts a probe with `ttl` sent at `at`; the port to send it to.
  std::uint16_t send(int ttl, Clock::time_point at);
  // Counts a reply for its probe's hop. One for no probe in flight, a
  // second for the same probe, or one later than the timeout is ignored.
  void answer(const Reply& reply);
  // Whether a probe within the probe limit may still be answered at `now`.
  bool waiting(Clock::time_point now) const;

  const RouteStats& stats() const { return stats_; }

 private:
  struct Probe {
    int ttl;
    Clock::time_point sent;
  };
  void forgetExpired(Clock::time_point now);

  const std::chrono::milliseconds timeout_;
  RouteStats stats_;
  std::map<std::uint16_t, Probe> inFlight_;
  std::uint16_t next_ = 0;  // offset of the next port to try
};

}  // namespace bv::nettest
