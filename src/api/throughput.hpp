#pragma once
// The throughput tests. When the operator turns them on: the agent runs an
// iperf3 test against the server at `host`:`port` (5201 for 0 or empty),
// `seconds` long (1 to 30, 5 when empty), the server sending when
// `reverse` is 1. One test at a time in the whole agent.
//
// /iperf3 answers when the test ends. /iperf3ws takes the connection over
// as a WebSocket, sends one message a second while the test runs, then
// the same envelope /iperf3 would answer, then closes (1000; 1011 when the
// test failed after the upgrade). Everything refused before the test
// starts is answered in plain HTTP, the WebSocket's included.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "api/context.hpp"
#include "json/value.hpp"
#include "nettest/iperf3/interval.hpp"

namespace bv::api {

// The handlers of /iperf3 and /iperf3ws. Without `network_tests.iperf3`
// they answer as the routes did before the tests existed: 200, the host and
// port they were given (5201 for 0 or a text that is no number) and a
// message that the feature is disabled for now.
boost::asio::awaitable<void> Iperf3(Context& context);
boost::asio::awaitable<void> Iperf3Ws(Context& context);

// Whether a request asks to become a WebSocket: HTTP/1.1 with "Upgrade:
// websocket" and "Connection: upgrade" (tokens of their lists, without
// regard to case), as Beast will check before it accepts.
bool asksForWebSocket(const Request& request);

// One interval's message: {"start":..,"end":..,"bytes":..,"bitsPerSecond":..}.
std::string intervalMessage(const nettest::iperf3::Interval& interval);

}  // namespace bv::api
