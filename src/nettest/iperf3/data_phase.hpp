#pragma once
// The measured part of a test: data moves on the data connection while a
// clock ticks once a second, reports each second, and ends the test after
// its seconds, or early when the data fails or stops moving.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "nettest/iperf3/interval.hpp"

namespace bv::nettest::iperf3 {

struct DataOutcome {
  std::uint64_t bytes = 0;             // moved by the client: sent, or received in reverse
  double seconds = 0;                  // from the first tick's start to the last tick
  std::optional<std::string> failure;  // why it ended early
};

// Sends (or, `receiving`, reads) on `data` for `seconds`; the socket stays
// open for what follows.
boost::asio::awaitable<DataOutcome> moveData(boost::asio::ip::tcp::socket& data, int seconds,
                                             bool receiving, std::chrono::milliseconds stall,
                                             const IntervalSink& sink);

// In reverse, what the server still sends after TEST_END, read until the
// server speaks again on `control` (as iperf3's own client does, so that a
// server blocked on a full pipe reads its control connection again, and so
// that the bytes counted are the ones iperf3 would count), until the data
// connection ends, or until `limit`. The bytes read count towards the
// test's total.
boost::asio::awaitable<std::uint64_t> drain(boost::asio::ip::tcp::socket& data,
                                            boost::asio::ip::tcp::socket& control,
                                            std::chrono::milliseconds limit);

// The kernel's count of retransmitted segments on a connection; none where
// it does not tell (no TCP_INFO).
std::optional<std::uint64_t> retransmitsOf(boost::asio::ip::tcp::socket& socket);

}  // namespace bv::nettest::iperf3
