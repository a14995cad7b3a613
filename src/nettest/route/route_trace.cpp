/*
 * Runs a trace as rounds of probes, one per TTL, with a spell of collecting replies after each.
 * sendRound books each probe in the ledger and sends it; collect drains the socket into the
 * ledger, which may learn the end hop and so shorten the next round. One coroutine owns the
 * socket, ledger and timer that the helpers borrow.
 */
#include "nettest/route/route_trace.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "nettest/route/probe_ledger.hpp"
#include "nettest/route/probe_socket.hpp"

namespace bv::nettest {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

// Only references: what they name must outlive the wait on collect, as traceRoute's locals do.
struct Collector {
  ProbeSocket& socket;
  ProbeLedger& ledger;
  const ip::address& target;
  asio::steady_timer& timer;
  const std::function<bool()>& stop;
};

// Puts replies down in the ledger as they come, until `until` or, when
// `untilAnswered`, until no probe is waited for any more. False when
// `stop` said so.
awaitable<bool> collect(Collector c, Clock::time_point until, bool untilAnswered) {
  for (;;) {
    // Drained before the checks, so that replies already queued count even when time is up.
    for (const Reply& reply : c.socket.drain(c.target)) c.ledger.answer(reply);
    if (c.stop()) co_return false;
    const Clock::time_point now = Clock::now();
    if (now >= until || (untilAnswered && !c.ledger.waiting(now))) co_return true;
    c.timer.expires_at(until);
    // Whichever ends first, the socket's wait or the timer's, cancels the other.
    co_await (c.socket.socket().async_wait(ip::udp::socket::wait_read, asio::use_awaitable) ||
              c.timer.async_wait(asio::use_awaitable));
  }
}

// One probe per TTL up to the ledger's limit; how many went out, and the
// last failure.
struct RoundSent {
  int sent = 0;
  std::optional<Error> failure;
  Clock::time_point last;
};

RoundSent sendRound(ProbeSocket& socket, ProbeLedger& ledger, const ip::address& target) {
  RoundSent round;
  const int limit = ledger.probeLimit();
  for (int ttl = 1; ttl <= limit; ++ttl) {
    round.last = Clock::now();
    // Booked before it is sent, so a failed send still counts as sent and shows as loss.
    Status status = socket.send(target, ledger.send(ttl, round.last), ttl);
    if (status.ok()) {
      ++round.sent;
    } else {
      round.failure = status.error();
    }
  }
  return round;
}

}  // namespace

awaitable<Checked<TraceOutcome>> traceRoute(ip::address target, int count, TraceTiming timing,
                                            std::function<bool()> stop) {
  const auto executor = co_await asio::this_coro::executor;
  ProbeSocket socket(executor);
  if (Status opened = socket.open(target); !opened.ok()) {
    co_return Refusal{Why::AgentFailed, opened.error().message};
  }
  ProbeLedger ledger(kMaxHops, timing.probeTimeout);
  asio::steady_timer timer(executor);
  const Collector collector{socket, ledger, target, timer, stop};
  TraceOutcome outcome;
  const Clock::time_point start = Clock::now();
  for (int round = 0; round < count; ++round) {
    const RoundSent sent = sendRound(socket, ledger, target);
    if (round == 0 && sent.sent == 0) {
      co_return Refusal{Why::AgentFailed, "cannot send probes: " + sent.failure->message};
    }
    const bool last = round + 1 == count;
    // Rounds are timed from start, so delays do not add up: at an interval of 1 s, round 0 ends at
    // 1 s and round 1 at 2 s. The last round waits at most the timeout of its last probe.
    const Clock::time_point until = last ? sent.last + timing.probeTimeout : start + (round + 1) * timing.interval;
    if (!co_await collect(collector, until, last)) {
      outcome.stopped = true;
      break;
    }
  }
  outcome.stats = ledger.stats();
  co_return outcome;
}

}  // namespace bv::nettest
