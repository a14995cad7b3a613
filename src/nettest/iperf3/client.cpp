/*
 * Runs an iperf3 test as the client, with a control connection for state bytes and JSON and a
 * second connection for the data. openSession connects, sends the cookie and waits until the
 * server asks for parameters; runTest then opens the data connection, moves data, ends the test
 * and swaps results. The server's state bytes set the pace, and an unexpected one ends the run
 * with a Failure. The Session owns the control connection, and its destructor tells the server
 * when a test was not completed.
 */
#include "nettest/iperf3/client.hpp"

#include <boost/asio/this_coro.hpp>

#include "nettest/iperf3/data_phase.hpp"
#include "nettest/iperf3/wire.hpp"

namespace bv::nettest::iperf3 {

// Lives behind a unique_ptr, so its address stays the same when the Session is moved.
struct Session::Connection {
  explicit Connection(tcp::socket socket) : control(std::move(socket)) {}
  tcp::socket control;
  tcp::endpoint server;
  std::string cookie;
  Waits waits;
  bool completed = false;  // the server has had IPERF_DONE
};

namespace {

namespace asio = boost::asio;
using asio::awaitable;

Failure broken(std::string message) { return Failure{FailureKind::broken, std::move(message)}; }

std::string stateByte(State state) { return std::string(1, static_cast<char>(state)); }

// Reads the next state byte and requires it to be `wanted`.
awaitable<Status> expectState(Session::Connection& session, State wanted,
                              std::string_view step) {
  Result<std::int8_t> state = co_await readState(session.control, session.waits.step);
  if (!state) co_return Error{std::string(step) + ": " + state.error().message};
  // The states are compared as signed bytes, because iperf3 has negative ones, such as -1 for
  // access denied.
  if (*state != static_cast<std::int8_t>(wanted)) {
    co_return Error{unexpectedState(*state, step)};
  }
  co_return okStatus();
}

// CREATE_STREAMS: the one data connection, named by the same cookie.
awaitable<Result<tcp::socket>> openDataConnection(Session::Connection& session) {
  tcp::socket data(co_await asio::this_coro::executor);
  if (Status connected = co_await connectWithin(data, session.server, session.waits.connect);
      !connected) {
    co_return Error{"data connection: " + connected.error().message};
  }
  // The cookie has to be the first thing on this connection, ahead of any test data, since the
  // server reads it to tell whose stream this is.
  if (Status sent = co_await writeWithin(data, session.cookie, session.waits.step); !sent) {
    co_return Error{"data connection: " + sent.error().message};
  }
  co_return std::move(data);
}

// Everything up to the moment data flows.
awaitable<Result<tcp::socket>> setUp(Session::Connection& session, int seconds, bool reverse) {
  const Millis step = session.waits.step;
  std::string parameters = lengthPrefixed(parametersText(seconds, reverse));
  if (Status sent = co_await writeWithin(session.control, parameters, step); !sent) {
    co_return Error{"parameters: " + sent.error().message};
  }
  if (Status go = co_await expectState(session, State::createStreams, "streams"); !go) {
    co_return go.error();
  }
  // The server takes the data connection only after its createStreams byte and sends testStart
  // once it has the stream, so this step must stand between the two waits.
  Result<tcp::socket> data = co_await openDataConnection(session);
  if (!data) co_return data;
  if (Status go = co_await expectState(session, State::testStart, "start"); !go) {
    co_return go.error();
  }
  if (Status go = co_await expectState(session, State::testRunning, "start"); !go) {
    co_return go.error();
  }
  co_return data;
}

// From TEST_END to IPERF_DONE: both sides' results, the server's read.
awaitable<Result<PeerResult>> exchangeResults(Session::Connection& session,
                                              const LocalResult& local) {
  const Millis step = session.waits.step;
  if (Status go = co_await expectState(session, State::exchangeResults, "results");
      !go) {
    co_return go.error();
  }
  // The client sends first and reads second, while the server does the reverse; if both read
  // first, each would wait for the other.
  if (Status sent = co_await writeWithin(session.control, lengthPrefixed(resultsText(local)), step);
      !sent) {
    co_return Error{"results: " + sent.error().message};
  }
  Result<std::string> text = co_await readJson(session.control, step);
  if (!text) co_return Error{"results: " + text.error().message};
  Result<PeerResult> peer = readResults(*text);
  if (!peer) co_return peer;
  if (Status go = co_await expectState(session, State::displayResults, "end"); !go) {
    co_return go.error();
  }
  // The test is complete once the server has its results; the last byte
  // only lets it close quietly.
  session.completed = true;
  // The outcome is ignored, as the results are already in hand. The flag is set beforehand so that
  // the destructor adds no terminate byte even if this write fails.
  co_await writeWithin(session.control, stateByte(State::iperfDone), step);
  co_return peer;
}

}  // namespace

Session::Session(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

Session::~Session() {
  // A moved-from Session has no connection and a completed test needs no notice; in the other
  // cases the server is told to stop.
  if (!connection_ || connection_->completed || !connection_->control.is_open()) return;
  // Sent without waiting: a byte on an idle control connection goes at once.
  const char byte = static_cast<char>(State::clientTerminate);
  // A destructor cannot await and should not throw, so the socket is made non-blocking and errors
  // land in a variable nobody reads.
  boost::system::error_code ignored;
  connection_->control.non_blocking(true, ignored);
  connection_->control.send(asio::buffer(&byte, 1), 0, ignored);
}

awaitable<std::variant<Session, Failure>> openSession(tcp::endpoint server, Waits waits) {
  auto link =
      std::make_unique<Session::Connection>(tcp::socket(co_await asio::this_coro::executor));
  link->server = server;
  link->waits = waits;
  link->cookie = makeCookie();
  if (Status connected = co_await connectWithin(link->control, server, waits.connect); !connected) {
    co_return Failure{FailureKind::unreachable, "connect: " + connected.error().message};
  }
  if (Status sent = co_await writeWithin(link->control, link->cookie, waits.step); !sent) {
    co_return broken("greeting: " + sent.error().message);
  }
  Result<std::int8_t> first = co_await readState(link->control, waits.step);
  if (!first) co_return broken("greeting: " + first.error().message);
  // A refusal is reported as busy, apart from broken, because the server answered properly but
  // will not take this test.
  if (*first == static_cast<std::int8_t>(State::accessDenied)) {
    co_return Failure{FailureKind::busy, unexpectedState(*first, "")};
  }
  if (*first != static_cast<std::int8_t>(State::paramExchange)) {
    co_return broken(unexpectedState(*first, "greeting"));
  }
  // Before this point there is no Session, so the earlier returns just close the socket and send
  // no terminate byte.
  co_return Session(std::move(link));
}

awaitable<std::variant<Summary, Failure>> runTest(Session& session, int seconds, bool reverse,
                                                  IntervalSink sink) {
  Session::Connection& link = session.connection();
  Result<tcp::socket> data = co_await setUp(link, seconds, reverse);
  if (!data) co_return broken(data.error().message);
  DataOutcome moved = co_await moveData(*data, seconds, reverse, link.waits.stall, sink);
  if (moved.failure) co_return broken(*moved.failure);
  LocalResult local{
      .sender = !reverse, .bytes = moved.bytes, .seconds = moved.seconds, .retransmits = {}};
  // Only the sending side knows its retransmits, so in reverse mode the field stays empty.
  if (!reverse) local.retransmits = retransmitsOf(*data);
  if (Status sent = co_await writeWithin(link.control, stateByte(State::testEnd), link.waits.step);
      !sent) {
    co_return broken("end of test: " + sent.error().message);
  }
  // Counts what still arrives after the end of the test was announced, so data already under way
  // is not lost from the total; seconds stays as moveData measured it.
  if (reverse) local.bytes += co_await drain(*data, link.control, link.waits.step);
  Result<PeerResult> peer = co_await exchangeResults(link, local);
  if (!peer) co_return broken(peer.error().message);
  co_return summarize(local, *peer);
}

}  // namespace bv::nettest::iperf3
