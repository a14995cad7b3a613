#pragma once
// The iperf3 control protocol, as Debian 12's iperf3 3.12 server speaks it
// (and every 3.x since 3.1), without any I/O: the texts and figures the
// client sends, and the reading of what the server sends back.
//
// A test: the client connects and sends a 37-byte cookie; the server
// answers with one state byte at a time. PARAM_EXCHANGE: the client sends
// its parameters (a 4-byte big-endian length, then JSON). CREATE_STREAMS:
// the client opens the data connection to the same port and sends the same
// cookie there. TEST_START, TEST_RUNNING: data flows until the client's
// clock runs out and it sends TEST_END. EXCHANGE_RESULTS: the client sends
// its results, then reads the server's (both length-prefixed JSON).
// DISPLAY_RESULTS: the client sends IPERF_DONE and closes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bv::nettest::iperf3 {

// The state bytes (a signed char on the wire).
enum class State : std::int8_t {
  testStart = 1,
  testRunning = 2,
  testEnd = 4,
  paramExchange = 9,
  createStreams = 10,
  serverTerminate = 11,
  clientTerminate = 12,
  exchangeResults = 13,
  displayResults = 14,
  iperfDone = 16,
  accessDenied = -1,
  serverError = -2,
};

// 36 characters of [a-z2-7] and a NUL, as every iperf3 client sends.
inline constexpr std::size_t kCookieSize = 37;
// The size of each write on the data connection, as iperf3's own default.
inline constexpr std::size_t kBlockSize = 128 * 1024;
// A JSON exchange longer than this is refused: the server's results for
// one stream take a few hundred bytes.
inline constexpr std::uint32_t kMaxJsonSize = 64 * 1024;

// A fresh cookie from the system's random source.
std::string makeCookie();

// The parameters of a TCP test with one stream, as JSON text.
std::string parametersText(int seconds, bool reverse);

// What the client measured on its side of the data connection.
struct LocalResult {
  bool sender = false;                       // true in a forward test
  std::uint64_t bytes = 0;                   // sent, or received in reverse
  double seconds = 0;                        // from the start to the client's end
  std::optional<std::uint64_t> retransmits;  // the kernel's count, as sender
};

// The results the client sends, as JSON text.
std::string resultsText(const LocalResult& local);

// What the server reports of its side: bytes it sent or received, over how
// long (when it says), and its retransmits when it was the sender and the
// kernel gave them.
struct PeerResult {
  std::uint64_t bytes = 0;
  std::optional<double> seconds;
  std::optional<std::uint64_t> retransmits;
};

// Reads the server's results: an object with "streams", an array of one
// object holding "bytes"; "retransmits" counts when "sender_has_retransmits"
// is 1, and "start_time"/"end_time" give the server's duration.
Result<PeerResult> readResults(std::string_view text);

// The test's figures the way iperf3 reports them as sum_sent and
// sum_received: each side's bytes over that side's own duration.
struct Summary {
  std::uint64_t sentBytes = 0;
  std::uint64_t receivedBytes = 0;
  double sentBitsPerSecond = 0;
  double receivedBitsPerSecond = 0;
  std::optional<std::uint64_t> retransmits;  // the sender's, where known
};
Summary summarize(const LocalResult& local, const PeerResult& peer);

// Bits per second of `bytes` over `seconds`; 0 for no time at all.
double bitsPerSecond(std::uint64_t bytes, double seconds);

// The big-endian length prefix of a JSON exchange, and its reading.
std::string lengthPrefixed(std::string_view json);
std::uint32_t readLength(const unsigned char (&prefix)[4]);

// A state byte the client did not expect at `step`, as the operator reads
// it after the server's name: "busy running another test", "sent state 42
// instead (results)".
std::string unexpectedState(std::int8_t state, std::string_view step);

}  // namespace bv::nettest::iperf3
