/*
 * Runs iperf3 throughput tests for a plain HTTP route and a WebSocket route, or answers with a
 * placeholder when the configuration has them switched off. Both live routes first go through
 * prepare, which checks the query, takes the test slot, finds the target and opens the session, in
 * that order. The HTTP route then runs the test inside its handler and answers once at the end.
 * The WebSocket route only stores a callback in the response; streamTest runs later, when the
 * connection has been upgraded, and sends intervals as they come. Finished tests on both routes
 * get their answer and log outcome from endingOf.
 */
#include "api/throughput.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>

#include "api/handlers.hpp"
#include "json/writer.hpp"
#include "nettest/iperf3/client.hpp"
#include "nettest/target.hpp"
#include "nettest/test_line.hpp"

namespace bv::api {
namespace {

namespace asio = boost::asio;
namespace iperf3 = nettest::iperf3;
using asio::awaitable;
using asio::experimental::awaitable_operators::operator&&;
using nettest::Checked;
using nettest::Refusal;
using nettest::Why;

constexpr std::int32_t kDefaultPort = 5201;
constexpr std::int32_t kDefaultSeconds = 5;
constexpr std::int32_t kMaxSeconds = 30;
constexpr std::uint16_t kNormalClosure = 1000;
constexpr std::uint16_t kServerFailed = 1011;

struct Plan {
  std::string host;
  std::int32_t port = kDefaultPort;
  std::int32_t seconds = kDefaultSeconds;
  bool reverse = false;
};

// A test ready to run: the agent's one slot held, the target allowed, and
// the server's go-ahead on the control connection.
struct Prepared {
  // The slot and the open session move together with the plan, so whoever owns the Prepared owns
  // everything the running test needs.
  Plan plan;
  nettest::Slots::Slot slot;
  // The address that findTarget settled on, as text, for the test line and error messages;
  // plan.host keeps what the client typed.
  std::string address;
  iperf3::Session session;
};

// Thrown out of a running test whose client has gone: nobody is left to
// read its answer.
struct ClientGone {};

// Gives the checked plan, or the refusal of the first check that fails, in the order port,
// seconds, reverse. No slot is taken and no network is used yet.
Checked<Plan> readPlan(const Context& context) {
  Plan plan;
  plan.host = context.query("host");
  plan.port = readDecimalInt32(context.query("port"));
  if (plan.port == 0) plan.port = kDefaultPort;  // as the switched-off route reads it
  if (plan.port < 1 || plan.port > 65535)
    return Refusal{Why::BadRequest, "port must be 1 to 65535"};
  const std::string seconds = context.query("seconds");
  // Only a missing value gets the default of 5. An explicit "seconds=0" is read as 0 and refused
  // below, unlike a port of 0, which turns into 5201.
  if (!seconds.empty()) plan.seconds = readDecimalInt32(seconds);
  if (plan.seconds < 1 || plan.seconds > kMaxSeconds) {
    return Refusal{Why::BadRequest, "seconds must be 1 to 30"};
  }
  const std::string reverse = context.query("reverse");
  if (reverse != "" && reverse != "0" && reverse != "1") {
    return Refusal{Why::BadRequest, "reverse must be 0 or 1"};
  }
  plan.reverse = reverse == "1";
  return plan;
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  std::ostringstream text;
  text << endpoint;  // 203.0.113.2:5201, [2001:db8::2]:5201
  return text.str();
}

// The switch has no default, so a compiler can warn when a new failure kind is not handled; such a
// kind would end up as TargetFailed, as broken does.
Refusal refusalFor(const iperf3::Failure& failure, const std::string& server) {
  const std::string message = "iperf3 server " + server + ": " + failure.message;
  switch (failure.kind) {
    case iperf3::FailureKind::unreachable:
      return Refusal{Why::Unreachable, message};
    case iperf3::FailureKind::busy:
      return Refusal{Why::TargetBusy, message};
    case iperf3::FailureKind::broken:
      break;
  }
  return Refusal{Why::TargetFailed, message};
}

// The steps go from cheap to costly, and each can end the request with a refusal. The returned
// Prepared is the only outcome that carries the slot onward.
awaitable<Checked<Prepared>> prepare(Context& context) {
  Checked<Plan> plan = readPlan(context);
  if (auto* refusal = std::get_if<Refusal>(&plan)) co_return std::move(*refusal);
  nettest::Shared& shared = context.services().netTests;
  // Taken before the target lookup and the connection, so a second request is turned away without
  // causing any network traffic of its own.
  std::optional<nettest::Slots::Slot> slot = shared.throughputTests.take();
  if (!slot) co_return Refusal{Why::Busy, "a throughput test is running: one at a time"};
  Checked<asio::ip::address> target = co_await nettest::findTarget(
      shared.resolver, std::get<Plan>(plan).host, context.services().conf.NetworkTests.Targets);
  if (auto* refusal = std::get_if<Refusal>(&target)) co_return std::move(*refusal);
  // readPlan has limited the port to 1 to 65535, so the narrowing cast keeps its value.
  const asio::ip::tcp::endpoint server(std::get<asio::ip::address>(target),
                                       static_cast<std::uint16_t>(std::get<Plan>(plan).port));
  auto opened = co_await iperf3::openSession(server);
  const std::string address = server.address().to_string();
  if (auto* failure = std::get_if<iperf3::Failure>(&opened)) {
    Refusal refusal = refusalFor(*failure, endpointText(server));
    // refusalFor does not know the bare address; it is filled in here so that the callers' test
    // line can name the server that was tried.
    refusal.address = address;
    co_return refusal;
  }
  co_return Prepared{std::move(std::get<Plan>(plan)), std::move(*slot), address,
                     std::move(std::get<iperf3::Session>(opened))};
}

json::Value summaryData(const Plan& plan, const iperf3::Summary& summary) {
  json::Object data;
  data["host"] = plan.host;
  data["port"] = plan.port;
  data["seconds"] = plan.seconds;
  data["reverse"] = plan.reverse;
  data["sentBytes"] = summary.sentBytes;
  data["receivedBytes"] = summary.receivedBytes;
  data["sentBitsPerSecond"] = summary.sentBitsPerSecond;
  data["receivedBitsPerSecond"] = summary.receivedBitsPerSecond;
  // The key is present either way: null says that the summary has no count, which differs from a
  // count of 0.
  data["retransmits"] = summary.retransmits ? json::Value(*summary.retransmits) : json::Null{};
  return data;
}

std::string okOutcome(const iperf3::Summary& summary) {
  char text[96];
  // Rates come in bits per second: 943718400 is printed as 943.7. snprintf cuts the text at the
  // buffer's size instead of writing past it.
  std::snprintf(text, sizeof text, "ok: %.1f Mbit/s sent, %.1f Mbit/s received",
                summary.sentBitsPerSecond / 1e6, summary.receivedBitsPerSecond / 1e6);
  return text;
}

// The test's result as /iperf3 answers it, and the operator's outcome.
struct Ending {
  Checked<json::Value> answer;
  std::string outcome;
};

// Turns a run's result into both forms at once: a summary becomes the data object and an "ok"
// line, a failure becomes a refusal whose message is also the outcome.
Ending endingOf(const Prepared& test, std::variant<iperf3::Summary, iperf3::Failure> ran,
                const std::string& server) {
  if (auto* failure = std::get_if<iperf3::Failure>(&ran)) {
    Refusal refusal = refusalFor(*failure, server);
    // Copied before the refusal is moved into the result below.
    std::string outcome = refusal.message;
    return {std::move(refusal), std::move(outcome)};
  }
  const auto& summary = std::get<iperf3::Summary>(ran);
  return {summaryData(test.plan, summary), okOutcome(summary)};
}

// Rebuilds the endpoint from the saved address text, so a failure during the test names the server
// in the same form as one while connecting.
std::string serverText(const Prepared& test) {
  return endpointText(
      {asio::ip::make_address(test.address), static_cast<std::uint16_t>(test.plan.port)});
}

// On a refusal "data" holds its message as a string, on success the summary object; "success"
// tells the client which to expect.
std::string envelopeText(Checked<json::Value> answer) {
  json::Object envelope;
  envelope["success"] = std::holds_alternative<json::Value>(answer);
  if (auto* refusal = std::get_if<Refusal>(&answer)) {
    envelope["data"] = std::move(refusal->message);
  } else {
    envelope["data"] = std::move(std::get<json::Value>(answer));
  }
  return json::write(envelope);
}

// The tests' own functions are cold, as the client's (client.hpp).

// The test over the WebSocket: intervals, the envelope, the close; the
// client's side read all along, so that its going away stops the test.
[[gnu::cold]] awaitable<void> streamTest(WebSocket& socket, std::shared_ptr<Prepared> test) {
  bool ended = false;  // the test is over: a close from the client is expected
  bool clientGone = false;
  // Stands if a send throws before the test has a result of its own.
  std::string outcome = "stopped: the client went away";
  // run and watch work side by side and share the flags and the outcome by reference. These live
  // in this coroutine's frame, which stays until both have finished.
  auto run = [&]() -> awaitable<void> {
    auto sink = [&socket](const iperf3::Interval& interval) -> awaitable<void> {
      co_await socket.sendText(intervalMessage(interval));
    };
    auto ran =
        co_await iperf3::runTest(test->session, test->plan.seconds, test->plan.reverse, sink);
    // Set before the envelope is sent: a client that closes as soon as it has read the result must
    // not count as one that went away during the test.
    ended = true;
    const bool passed = std::holds_alternative<iperf3::Summary>(ran);
    Ending ending = endingOf(*test, std::move(ran), serverText(*test));
    outcome = std::move(ending.outcome);
    co_await socket.sendText(envelopeText(std::move(ending.answer)));
    co_await socket.close(passed ? kNormalClosure : kServerFailed);
  };
  // Reads until the socket closes. After a finished test that is the normal end and this returns
  // quietly; before it, the exception is what stops run.
  auto watch = [&]() -> awaitable<void> {
    co_await socket.readUntilClosed();
    if (!ended) {
      clientGone = true;
      throw ClientGone{};  // cancels the test
    }
  };
  try {
    // The operator waits for both sides, and when one throws it cancels the other before the
    // exception arrives here.
    co_await (run() && watch());
  } catch (...) {
    // The client went away (or its connection broke): the outcome says so,
    // or the test had ended and the close did not complete.
  }
  // A cancelled test may come back as a failure rather than an exception, and run would then have
  // stored that failure's text; the client's leaving is the real cause and wins.
  if (clientGone) outcome = "stopped: the client went away";
  nettest::writeTestLine("/iperf3ws", test->plan.host, test->address, outcome);
}

json::Value placeholder(std::string host, const char* message, std::int32_t port) {
  json::Object data;
  data["host"] = std::move(host);
  data["message"] = message;
  data["port"] = port;
  return data;
}

// Answers 200 with success true, echoing host and port, without checking the target or taking the
// slot.
awaitable<void> iperfPlaceholder(Context& context, const char* message) {
  std::int32_t port = readDecimalInt32(context.query("port"));
  if (port == 0) port = kDefaultPort;
  resp(context, 200, true, placeholder(context.query("host"), message, port));
  // Nothing is awaited here, so this statement is what makes the function a coroutine.
  co_return;
}

[[gnu::cold]] awaitable<void> runIperf3(Context& context) {
  Checked<Prepared> prepared = co_await prepare(context);
  // Read from the query and not from the plan, because a refusal comes without a plan.
  const std::string host = context.query("host");
  if (auto* refusal = std::get_if<Refusal>(&prepared)) {
    // Written before the refusal is moved into the answer on the next line.
    nettest::writeTestLine("/iperf3", host, refusal->address, refusal->message);
    answerTest(context, std::move(*refusal));
    co_return;
  }
  Prepared& test = std::get<Prepared>(prepared);
  // A client that has gone stops the test at its next second.
  bool gone = false;
  // Passed to runTest as its interval sink, though it ignores the numbers and uses the call only
  // to look at the connection. The flag is set before the throw, so the catch below can tell this
  // stop from a real failure.
  auto stopIfGone = [&context, &gone](const iperf3::Interval&) -> awaitable<void> {
    if (context.clientGone()) {
      gone = true;
      throw ClientGone{};
    }
    co_return;
  };
  // Optional because the result is assigned inside the try block. Past the check of gone it holds
  // a value, since any other exception has been rethrown.
  std::optional<std::variant<iperf3::Summary, iperf3::Failure>> ran;
  try {
    ran = co_await iperf3::runTest(test.session, test.plan.seconds, test.plan.reverse, stopIfGone);
  } catch (...) {
    if (!gone) throw;  // the agent's own failure: the recovery stage answers
  }
  if (gone) {
    nettest::writeTestLine("/iperf3", host, test.address, "stopped: the client went away");
    answerTest(context, Refusal{Why::ClientGone, "the client went away"});
    co_return;
  }
  Ending ending = endingOf(test, std::move(*ran), serverText(test));
  nettest::writeTestLine("/iperf3", host, test.address, ending.outcome);
  answerTest(context, std::move(ending.answer));
}

[[gnu::cold]] awaitable<void> runIperf3Ws(Context& context) {
  // Checked before prepare, so a plain GET neither takes the slot nor contacts the target. The
  // Upgrade header names the protocol that the 426 answer asks for.
  if (!asksForWebSocket(context.request())) {
    context.response().setHeader("Upgrade", "websocket");
    resp(context, 426, false, "/iperf3ws is a WebSocket: ask for the upgrade (ws:// or wss://)");
    co_return;
  }
  Checked<Prepared> prepared = co_await prepare(context);
  if (auto* refusal = std::get_if<Refusal>(&prepared)) {
    nettest::writeTestLine("/iperf3ws", context.query("host"), refusal->address, refusal->message);
    answerTest(context, std::move(*refusal));
    co_return;
  }
  // This handler returns before the test begins. The pointer held by the callback, and the copy
  // streamTest takes, keep the session and the slot alive until the test is over.
  auto test = std::make_shared<Prepared>(std::move(std::get<Prepared>(prepared)));
  context.response().webSocket = [test](WebSocket& socket) { return streamTest(socket, test); };
}

}  // namespace

bool asksForWebSocket(const Request& request) {
  // Looks for a token in a comma-separated header value, ignoring case and surrounding blanks.
  // "keep-alive, Upgrade" is cut into "keep-alive", which fails, and " Upgrade", which matches
  // once trimmed.
  auto hasToken = [](std::string_view list, std::string_view token) {
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (equalsIgnoreCase(item, token)) return true;
    }
    return false;
  };
  // Connection is searched as a list because clients may send "upgrade" together with other
  // options. A request in HTTP/1.0 is turned down whatever its headers say.
  return request.version == "HTTP/1.1" && hasToken(request.header("Upgrade"), "websocket") &&
         hasToken(request.header("Connection"), "upgrade");
}

// One interval as the text of one WebSocket message; streamTest sends these bare, and only the
// final result comes in the success and data envelope.
std::string intervalMessage(const iperf3::Interval& interval) {
  json::Record message;
  message.add("start", interval.start).add("end", interval.end);
  message.add("bytes", interval.bytes).add("bitsPerSecond", interval.bitsPerSecond);
  return json::write(message);
}

// Not a coroutine itself: it picks one and hands its awaitable to the caller, so the context has
// to outlive that awaitable. The switch is read per request.
awaitable<void> Iperf3(Context& context) {
  if (context.services().conf.NetworkTests.Iperf3) return runIperf3(context);
  return iperfPlaceholder(context, "Iperf3功能暂时禁用，等待依赖问题解决");
}

awaitable<void> Iperf3Ws(Context& context) {
  if (context.services().conf.NetworkTests.Iperf3) return runIperf3Ws(context);
  return iperfPlaceholder(context, "Iperf3 WebSocket功能暂时禁用，等待依赖问题解决");
}

}  // namespace bv::api
