// The client against Debian's iperf3 server on loopback, and against small
// servers of the test's own that misbehave in the ways a real one might.

#include "nettest/iperf3/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "unit/support/iperf3_server.hpp"
#include "unit/support/skip.hpp"
#include "unit/sysreadings/statfs/hung_system.hpp"

namespace bv::nettest::iperf3 {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
using testsupport::stretched;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

// Under qemu-user the kernel's TCP_INFO may not reach the program.
bool emulated() { return stretched(1ms) > 1ms; }

tcp::endpoint loopback(int port) {
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// Runs `work` on a loop of its own until it completes (or `limit` passes,
// which fails the test).
template <class T>
std::optional<T> runOnLoop(std::function<awaitable<T>()> work,
                           std::chrono::milliseconds limit = stretched(60s)) {
  asio::io_context loop;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(loop, work(), [&](std::exception_ptr thrown, T value) {
    failure = thrown;
    if (!thrown) result = std::move(value);
  });
  loop.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(result.has_value()) << "the work did not end within its limit";
  return result;
}

awaitable<void> sleepFor(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kTuple);
}

struct Outcome {
  std::optional<Summary> summary;
  std::optional<Failure> failure;
  std::vector<Interval> intervals;
};

awaitable<Outcome> openAndRun(tcp::endpoint server, int seconds, bool reverse, Waits waits = {}) {
  Outcome run;
  auto opened = co_await openSession(server, waits);
  if (auto* failure = std::get_if<Failure>(&opened)) {
    run.failure = *failure;
    co_return run;
  }
  auto sink = [&run](const Interval& interval) -> awaitable<void> {
    run.intervals.push_back(interval);
    co_return;
  };
  auto ran = co_await runTest(std::get<Session>(opened), seconds, reverse, sink);
  if (auto* summary = std::get_if<Summary>(&ran)) run.summary = *summary;
  if (auto* failure = std::get_if<Failure>(&ran)) run.failure = *failure;
  co_return run;
}

class Iperf3Client : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveIperf3()) BV_SKIP("no /usr/bin/iperf3 (apt-get install iperf3)");
  }
};

TEST_F(Iperf3Client, RunsForwardAndReverseAgainstDebiansServer) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    testsupport::Iperf3Server server(testsupport::freeLoopbackPort());
    ASSERT_TRUE(server.waitUntilListening()) << server.log();
    auto run = runOnLoop<Outcome>([&] { return openAndRun(loopback(server.port()), 2, reverse); });
    ASSERT_TRUE(run && run->summary) << (run && run->failure ? run->failure->message : "");
    const Summary& summary = *run->summary;
    EXPECT_GT(summary.receivedBytes, 0u);
    // What arrived was sent; the receiver may miss only what was in flight.
    EXPECT_LE(summary.receivedBytes, summary.sentBytes);
    EXPECT_GT(summary.sentBitsPerSecond, 0);
    EXPECT_GT(summary.receivedBitsPerSecond, 0);
    if (!reverse && !emulated()) {
      EXPECT_TRUE(summary.retransmits.has_value()) << "TCP_INFO gives the sender's count";
    }
    // Reverse: the count is the server's own, which Debian's server reports.
    if (reverse) {
      EXPECT_TRUE(summary.retransmits.has_value());
    }

    ASSERT_EQ(run->intervals.size(), 2u);
    EXPECT_EQ(run->intervals[0].start, 0);
    EXPECT_EQ(run->intervals[1].start, run->intervals[0].end);
    EXPECT_GE(run->intervals[0].end, 1.0);
    std::uint64_t inIntervals = 0;
    for (const Interval& interval : run->intervals) {
      EXPECT_GT(interval.bytes, 0u);
      EXPECT_NEAR(interval.bitsPerSecond, interval.bytes * 8 / (interval.end - interval.start),
                  1e-6 * interval.bitsPerSecond);
      inIntervals += interval.bytes;
    }
    // The client's own side is the intervals' sum, and what came in the
    // moment after the last: one write that completed as the clock ended,
    // or in reverse what the server still sent after the end.
    const std::uint64_t ownSide = reverse ? summary.receivedBytes : summary.sentBytes;
    EXPECT_LE(inIntervals, ownSide);
    if (!reverse) {
      EXPECT_LE(ownSide - inIntervals, kBlockSize);
    }
    // The server saw one whole test and its results.
    EXPECT_TRUE(server.waitForLog(reverse ? "sender" : "receiver", stretched(5s))) << server.log();
  }
}

TEST_F(Iperf3Client, RefusedConnectionIsUnreachableAtOnce) {
  const int closedPort = testsupport::freeLoopbackPort();
  const auto start = std::chrono::steady_clock::now();
  auto run = runOnLoop<Outcome>([&] { return openAndRun(loopback(closedPort), 1, false); });
  ASSERT_TRUE(run && run->failure);
  EXPECT_EQ(run->failure->kind, FailureKind::unreachable);
  EXPECT_EQ(run->failure->message, "connect: connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - start, stretched(3s));
}

TEST_F(Iperf3Client, ASecondClientFindsTheServerBusy) {
  testsupport::Iperf3Server server(testsupport::freeLoopbackPort());
  ASSERT_TRUE(server.waitUntilListening()) << server.log();
  std::optional<Outcome> second;
  auto both = [&]() -> awaitable<Outcome> {
    auto secondLater = [&]() -> awaitable<void> {
      co_await sleepFor(1500ms);
      second = co_await openAndRun(loopback(server.port()), 1, false);
    };
    // A value and nothing: the pair awaits as the value.
    co_return co_await (openAndRun(loopback(server.port()), 3, false) && secondLater());
  };
  auto first = runOnLoop<Outcome>(both);
  ASSERT_TRUE(first && first->summary) << (first && first->failure ? first->failure->message : "");
  ASSERT_TRUE(second && second->failure);
  EXPECT_EQ(second->failure->kind, FailureKind::busy);
  EXPECT_EQ(second->failure->message, "busy running another test");
}

// A server that stops mid-test (here: stopped by a signal) ends the test
// as broken once no data has moved for the stall limit.
TEST_F(Iperf3Client, AServerThatFallsSilentEndsTheTest) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    testsupport::Iperf3Server server(testsupport::freeLoopbackPort());
    ASSERT_TRUE(server.waitUntilListening()) << server.log();
    const Waits waits{.connect = 3s, .step = 2s, .stall = 1s};
    auto pauseSoon = [&]() -> awaitable<void> {
      co_await sleepFor(1200ms);
      server.pause();
    };
    const auto start = std::chrono::steady_clock::now();
    auto run = runOnLoop<Outcome>([&]() -> awaitable<Outcome> {
      co_return co_await (openAndRun(loopback(server.port()), 30, reverse, waits) && pauseSoon());
    });
    ASSERT_TRUE(run && run->failure);
    EXPECT_EQ(run->failure->kind, FailureKind::broken);
    EXPECT_EQ(run->failure->message, "no data moved for 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, stretched(10s));
  }
}

// A fake server on loopback: accepts one connection and plays `script`.
class FakeServer {
 public:
  explicit FakeServer(asio::io_context& loop)
      : acceptor_(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  int port() const { return acceptor_.local_endpoint().port(); }
  awaitable<void> serve(std::function<awaitable<void>(tcp::socket&)> script) {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    char cookie[kCookieSize];
    co_await asio::async_read(socket, asio::buffer(cookie), asio::use_awaitable);
    co_await script(socket);
  }

 private:
  tcp::acceptor acceptor_;
};

TEST(Iperf3ClientAgainstAFake, EveryWaitForTheServerHasADeadline) {
  struct Case {
    const char* name;
    std::string sent;  // by the fake after the cookie; then it falls silent
    std::string message;
  };
  const Case cases[] = {
      {"silent", "", "greeting: no answer within 0.3 s"},
      {"unknown state", "\x2a", "sent state 42 instead (greeting)"},
      {"server error", std::string("\xfe\x00\x00\x00\x07\x00\x00\x00\x6f", 9),
       "greeting: reported error 7 (errno 111)"},
      {"cut error", "\xfe\x00", "greeting: reported an error"},
      // Gets its parameters, then never asks for the streams.
      {"stalls later", "\x09", "streams: no answer within 0.3 s"},
      // Runs a test (its data goes to the fake's backlog), then announces
      // more JSON than any results take.
      {"JSON too long", std::string("\x09\x0a\x01\x02\x0d\x00\x01\x00\x01", 9),
       "results: announced 65537 bytes of JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    FakeServer fake(loop);
    std::optional<Outcome> run;
    auto script = [&](tcp::socket& socket) -> awaitable<void> {
      co_await asio::async_write(socket, asio::buffer(c.sent), kTuple);
      co_await sleepFor(5s);  // silent, not closed
    };
    auto client = [&]() -> awaitable<void> {
      run = co_await openAndRun(loopback(fake.port()), 1, false,
                                Waits{.connect = 300ms, .step = 300ms, .stall = 300ms});
    };
    asio::co_spawn(loop, fake.serve(script) || client(), asio::detached);
    loop.run_for(stretched(10s));
    ASSERT_TRUE(run && run->failure);
    EXPECT_EQ(run->failure->kind, FailureKind::broken);
    EXPECT_EQ(run->failure->message, c.message);
  }
}

// A test cancelled by its caller (a WebSocket client that went away) ends
// at once, and the server hears that the client stopped.
TEST_F(Iperf3Client, ACancelledTestTellsTheServer) {
  testsupport::Iperf3Server server(testsupport::freeLoopbackPort());
  ASSERT_TRUE(server.waitUntilListening()) << server.log();
  const auto start = std::chrono::steady_clock::now();
  runOnLoop<bool>([&]() -> awaitable<bool> {
    auto opened = co_await openSession(loopback(server.port()));
    if (!std::holds_alternative<Session>(opened)) co_return false;
    auto ran = co_await (runTest(std::get<Session>(opened), 20, false, {}) || sleepFor(1500ms));
    co_return ran.index() == 1;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, stretched(10s));
  EXPECT_TRUE(server.waitForLog("the client has terminated", stretched(5s))) << server.log();
}

}  // namespace
}  // namespace bv::nettest::iperf3
