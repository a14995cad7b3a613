/*
 * Takes a route test from request to answer in stages: the count, a slot, the target's address,
 * then the trace. Each stage that fails ends the test with a Refusal, and the later ones do not
 * start. A refusal and a finished trace each write one test line before the coroutine returns.
 */
#include "nettest/route/route_run.hpp"

#include "nettest/route/route_trace.hpp"
#include "nettest/target.hpp"
#include "nettest/test_line.hpp"

namespace bv::nettest {
namespace {

namespace ip = boost::asio::ip;

constexpr const char* kRoute = "/mtr";

std::string outcomeOf(const RouteStats& stats) {
  const int shown = stats.shownHops();
  std::string outcome = "ok: " + std::to_string(shown) + (shown == 1 ? " hop" : " hops");
  return outcome + (stats.endHop ? ", the path ends there" : ", the path does not end within them");
}

}  // namespace

boost::asio::awaitable<Checked<json::Value>> RunRouteTest(Shared& shared,
                                                          const NetworkTestsConf& conf,
                                                          std::string host, std::int32_t count,
                                                          std::function<bool()> clientGone) {
  // Holds host by reference, so host must not be moved from while a refusal is still possible.
  auto refuse = [&host](Refusal refusal) -> Checked<json::Value> {
    writeTestLine(kRoute, host, refusal.address, refusal.message);
    return refusal;
  };
  if (count < 1 || count > kMostRounds) {
    co_return refuse({Why::BadRequest, "count must be from 1 to " + std::to_string(kMostRounds) +
                                           ", not " + std::to_string(count)});
  }
  // Taken before the lookup, so a test turned away as busy starts none; the local keeps the slot
  // while the coroutine is suspended.
  std::optional<Slots::Slot> slot = shared.routeTests.take();
  if (!slot) {
    co_return refuse({Why::Busy, "too many route tests under way (at most " +
                                     std::to_string(shared.routeTests.limit()) + "); try again later"});
  }
  Checked<ip::address> target = co_await findTarget(shared.resolver, host, conf.Targets);
  if (auto* refusal = std::get_if<Refusal>(&target)) co_return refuse(std::move(*refusal));
  const std::string address = std::get<ip::address>(target).to_string();
  Checked<TraceOutcome> traced =
      co_await traceRoute(std::get<ip::address>(target), count, traceTiming(), std::move(clientGone));
  if (auto* refusal = std::get_if<Refusal>(&traced)) {
    // traceRoute leaves the address out of its refusals; it is filled in here for the test line.
    refusal->address = address;
    co_return refuse(std::move(*refusal));
  }
  const TraceOutcome& outcome = std::get<TraceOutcome>(traced);
  // The figures gathered up to the stop are dropped.
  if (outcome.stopped) co_return refuse({Why::ClientGone, "stopped: the client went away", address});
  writeTestLine(kRoute, host, address, outcomeOf(outcome.stats));
  co_return routeJson(host, count, address, outcome.stats);
}

}  // namespace bv::nettest
