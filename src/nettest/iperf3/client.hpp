#pragma once
// An iperf3 client on Asio: one TCP test with one stream against an iperf3
// server, run on the caller's executor without blocking it. Every wait has
// a deadline: the connection, each step of the control protocol, and the
// data itself (a test whose data stops moving ends as broken).
//
// Cancelling the coroutine (a parallel group, a cancellation slot) ends
// the test at once; the awaiting code then sees an exception
// (operation_aborted), and the server is told that the client stopped.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "nettest/iperf3/interval.hpp"
#include "nettest/iperf3/protocol.hpp"

namespace bv::nettest::iperf3 {

// How a test that did not complete ended, for the caller's answer.
enum class FailureKind {
  unreachable,  // no control connection: refused, no route, no answer in time
  busy,         // the server is running another test
  broken,       // the server failed, went silent or broke the protocol
};
struct Failure {
  FailureKind kind;
  std::string message;
};

struct Waits {
  std::chrono::milliseconds connect{3000};  // for the control and data connections
  std::chrono::milliseconds step{5000};     // for each answer of the server
  std::chrono::milliseconds stall{5000};    // for data that does not move
};

// A control connection that the server has agreed to run a test on.
// Destroyed before its test completed, it tells the server so (one byte,
// sent without waiting) and closes.
class Session {
 public:
  struct Connection;
  explicit Session(std::unique_ptr<Connection> connection);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  Connection& connection() { return *connection_; }

 private:
  std::unique_ptr<Connection> connection_;
};

// The entry points are marked cold: the compiler places them, and what only
// they call, with the rarely run code, apart from the pages that an idle
// agent keeps resident (docs/benchmarks.md, "Throughput tests").

// Connects to the server and waits for its first answer: the go-ahead, or
// that it is busy. Nothing is measured yet.
[[gnu::cold]] boost::asio::awaitable<std::variant<Session, Failure>> openSession(
    boost::asio::ip::tcp::endpoint server, Waits waits = {});

// Runs the test, `seconds` long, the server sending when `reverse`.
[[gnu::cold]] boost::asio::awaitable<std::variant<Summary, Failure>> runTest(Session& session,
                                                                             int seconds,
                                                                             bool reverse,
                                                                             IntervalSink sink);

}  // namespace bv::nettest::iperf3
