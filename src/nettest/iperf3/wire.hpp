#pragma once
// The waits of the iperf3 client, each within a deadline: connecting,
// writing a few bytes, reading state bytes and length-prefixed JSON on the
// control connection. Errors read as the operator sees them ("connection
// refused", "no answer within 5 s").

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bv::nettest::iperf3 {

using boost::asio::ip::tcp;
using Millis = std::chrono::milliseconds;

// Opens `socket` close-on-exec (the agent starts helper programs) and
// connects it to `server` within `limit`.
boost::asio::awaitable<Status> connectWithin(tcp::socket& socket, const tcp::endpoint& server,
                                             Millis limit);

boost::asio::awaitable<Status> writeWithin(tcp::socket& socket, std::string_view bytes,
                                           Millis limit);

// Exactly `size` bytes into `into`.
boost::asio::awaitable<Status> readWithin(tcp::socket& socket, void* into, std::size_t size,
                                          Millis limit);

// Whatever arrives first, within `limit`: its size, 0 at the end of the
// stream.
boost::asio::awaitable<Result<std::size_t>> readSomeWithin(tcp::socket& socket,
                                                           boost::asio::mutable_buffer into,
                                                           Millis limit);

// One state byte. SERVER_ERROR is a failure here, with the server's two
// error numbers (read after it) in its text.
boost::asio::awaitable<Result<std::int8_t>> readState(tcp::socket& socket, Millis limit);

// A length-prefixed JSON text of at most kMaxJsonSize bytes.
boost::asio::awaitable<Result<std::string>> readJson(tcp::socket& socket, Millis limit);

// "5 s", "0.5 s": a limit as the operator reads it.
std::string secondsText(Millis limit);

}  // namespace bv::nettest::iperf3
