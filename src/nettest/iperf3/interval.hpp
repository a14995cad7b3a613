#pragma once
// What a running test reports once a second.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>

namespace bv::nettest::iperf3 {

// One second of the test on the client's side: seconds since the data
// began to flow, bytes sent (received in reverse) in that second.
struct Interval {
  double start = 0;
  double end = 0;
  std::uint64_t bytes = 0;
  double bitsPerSecond = 0;
};
// Given each interval as it ends; may be empty. A sink that throws ends
// the test.
using IntervalSink = std::function<boost::asio::awaitable<void>(const Interval&)>;

}  // namespace bv::nettest::iperf3
