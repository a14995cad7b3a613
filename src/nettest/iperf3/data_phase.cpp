#include "nettest/iperf3/data_phase.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <vector>

#include "common/errors.hpp"
#include "nettest/iperf3/protocol.hpp"
#include "nettest/iperf3/wire.hpp"

namespace bv::nettest::iperf3 {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

// What every write sends: random bytes, made once (a link that compresses
// would otherwise measure its compression).
const std::vector<char>& payload() {
  static const std::vector<char> block = [] {
    std::vector<char> bytes(kBlockSize);
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t got = ::getrandom(bytes.data() + at, bytes.size() - at, 0);
      if (got <= 0) break;  // the rest stays zero: still a valid payload
      at += static_cast<std::size_t>(got);
    }
    return bytes;
  }();
  return block;
}

// Shared by the pump and the clock, which run on one executor.
struct Flow {
  std::uint64_t bytes = 0;
  error_code failure;  // why the pump ended, unless the clock ended it
  bool pumpEnded = false;
  bool stopping = false;  // set by the clock: the pump's next completion ends it
};

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Cancelled (the clock failed, or the caller gave up), it ends quietly: its
// next wait would otherwise throw, and two failures at once hide which
// came first.
awaitable<void> pump(tcp::socket& data, bool receiving, Flow& flow) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  std::vector<char> inbound(receiving ? kBlockSize : 0);
  while (!flow.stopping && cancellation.cancelled() == asio::cancellation_type::none) {
    auto [error, moved] = receiving
                              ? co_await data.async_read_some(asio::buffer(inbound), kTuple)
                              : co_await data.async_write_some(asio::buffer(payload()), kTuple);
    flow.bytes += moved;
    if (error) {
      if (!flow.stopping) flow.failure = error;
      break;
    }
  }
  flow.pumpEnded = true;
}

std::string dataFailure(const error_code& error) {
  if (error == asio::error::eof) return "data connection: closed by the server";
  if (error.category() == boost::system::system_category()) {
    return "data connection: " + errnoText(error.value());
  }
  return "data connection: " + error.message();
}

// Ticks once a second from the start; ends the pump when the test is over.
awaitable<void> clock(tcp::socket& data, int seconds, Millis stall, const IntervalSink& sink,
                      Flow& flow, DataOutcome& outcome) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  Clock::time_point moved = start;
  std::uint64_t lastBytes = 0;
  for (int second = 1; second <= seconds && !flow.pumpEnded; ++second) {
    timer.expires_at(start + std::chrono::seconds(second));
    co_await timer.async_wait(kTuple);
    const Clock::time_point now = Clock::now();
    if (flow.pumpEnded) break;
    const Interval interval{secondsBetween(start, last), secondsBetween(start, now),
                            flow.bytes - lastBytes,
                            bitsPerSecond(flow.bytes - lastBytes, secondsBetween(last, now))};
    if (flow.bytes != lastBytes) moved = now;
    lastBytes = flow.bytes;
    last = now;
    if (now - moved >= stall) {
      outcome.failure = "no data moved for " + secondsText(stall);
      break;
    }
    if (sink) co_await sink(interval);
  }
  outcome.seconds = secondsBetween(start, last);
  flow.stopping = true;
  error_code ignored;
  data.cancel(ignored);
}

}  // namespace

awaitable<DataOutcome> moveData(tcp::socket& data, int seconds, bool receiving, Millis stall,
                                const IntervalSink& sink) {
  Flow flow;
  DataOutcome outcome;
  co_await (pump(data, receiving, flow) && clock(data, seconds, stall, sink, flow, outcome));
  outcome.bytes = flow.bytes;
  if (!outcome.failure && flow.failure) outcome.failure = dataFailure(flow.failure);
  co_return outcome;
}

awaitable<std::uint64_t> drain(tcp::socket& data, tcp::socket& control, Millis limit) {
  std::uint64_t bytes = 0;
  auto readToTheEnd = [&]() -> awaitable<void> {
    std::vector<char> inbound(kBlockSize);
    const Clock::time_point deadline = Clock::now() + limit;
    for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
      const auto left = std::chrono::ceil<Millis>(deadline - now);
      Result<std::size_t> got = co_await readSomeWithin(data, asio::buffer(inbound), left);
      if (!got || *got == 0) break;  // a server that keeps sending is not waited for
      bytes += *got;
    }
  };
  // Waiting for the control connection to have something takes nothing
  // from it: the state byte stays for the caller to read.
  co_await (readToTheEnd() || control.async_wait(tcp::socket::wait_read, kTuple));
  co_return bytes;
}

std::optional<std::uint64_t> retransmitsOf(tcp::socket& socket) {
  struct tcp_info info {};
  socklen_t length = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return std::nullopt;
  }
  const std::size_t needed =
      offsetof(struct tcp_info, tcpi_total_retrans) + sizeof info.tcpi_total_retrans;
  if (length < needed) return std::nullopt;
  return info.tcpi_total_retrans;
}

}  // namespace bv::nettest::iperf3
