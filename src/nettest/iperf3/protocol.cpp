/*
 * Builds the texts the client sends and turns the server's bytes back into figures, without
 * touching a socket. The JSON of parametersText and resultsText goes on the wire behind the prefix
 * that lengthPrefixed puts before it; readLength undoes that prefix for the server's JSON, which
 * readResults then parses. summarize joins the client's and the server's figures into one Summary.
 * No function keeps state between calls, and a figure that the server leaves out travels as an
 * empty optional rather than as zero.
 */
#include "nettest/iperf3/protocol.hpp"

#include <sys/random.h>

#include <random>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace bv::nettest::iperf3 {
namespace {

// iperf3 reports "none" as -1, written as an unsigned 64-bit number.
std::optional<std::uint64_t> countUnlessNone(const json::Value& value) {
  std::optional<std::uint64_t> count = json::asCount(value);
  // An empty count does not equal UINT64_MAX, so a value that could not be read passes on as empty
  // too.
  if (count == UINT64_MAX) return std::nullopt;
  return count;
}

void fillRandom(unsigned char* bytes, std::size_t size) {
  // A short count is treated like a failure: the loop below then overwrites the whole buffer,
  // including what getrandom had already filled.
  if (::getrandom(bytes, size, 0) == static_cast<ssize_t>(size)) return;
  std::random_device source;  // a seccomp filter or an old kernel without getrandom
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(source());
}

// End minus start, so 0 and 10.5 give 10.5. An end at or before the start yields none, and
// summarize then uses the client's duration instead of dividing by zero or less.
std::optional<double> peerSeconds(const json::Value& stream) {
  const json::Value* start = json::member(stream, "start_time");
  const json::Value* end = json::member(stream, "end_time");
  if (start == nullptr || end == nullptr) return std::nullopt;
  std::optional<double> from = json::asDouble(*start);
  std::optional<double> to = json::asDouble(*end);
  if (!from || !to || *to <= *from) return std::nullopt;
  return *to - *from;
}

}  // namespace

std::string makeCookie() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  unsigned char random[kCookieSize - 1];
  fillRandom(random, sizeof random);
  std::string cookie;
  // The alphabet has exactly 32 characters and 256 is a multiple of 32, so each character comes
  // from 8 byte values and none is favoured.
  for (unsigned char byte : random) cookie += kAlphabet[byte % 32];
  // The NUL is part of the cookie and of its size(), 37 in all; sending it as a C string would
  // lose the last byte.
  cookie += '\0';
  return cookie;
}

std::string parametersText(int seconds, bool reverse) {
  json::Record parameters;
  parameters.add("tcp", true).add("omit", 0).add("time", seconds);
  parameters.add("num", 0).add("blockcount", 0).add("parallel", 1);
  // A forward test leaves the key out instead of writing false.
  if (reverse) parameters.add("reverse", true);
  parameters.add("len", static_cast<std::int64_t>(kBlockSize)).add("pacing_timer", 1000);
  return json::write(parameters);
}

std::string resultsText(const LocalResult& local) {
  // Three cases follow from this: a sender with a count of 7 writes retransmits 7 and flag 1, a
  // sender without a count writes -1 and flag 0, and a receiver writes -1 and flag -1.
  const bool withRetransmits = local.sender && local.retransmits.has_value();
  json::Record stream;
  stream.add("id", 1).add("bytes", local.bytes);
  stream.add("retransmits", withRetransmits ? static_cast<std::int64_t>(*local.retransmits) : -1);
  stream.add("jitter", 0).add("errors", 0).add("packets", 0);
  stream.add("start_time", 0).add("end_time", local.seconds);
  json::Record results;
  results.add("cpu_util_total", 0).add("cpu_util_user", 0).add("cpu_util_system", 0);
  results.add("sender_has_retransmits", local.sender ? (withRetransmits ? 1 : 0) : -1);
  results.add("streams", json::Array{json::Value(std::move(stream))});
  return json::write(results);
}

Result<PeerResult> readResults(std::string_view text) {
  Result<json::Value> document = json::read(text);
  if (!document) return Error{"iperf3 results: " + document.error().message};
  const json::Value* streams = json::member(*document, "streams");
  // The order matters: the type is checked before as() is used, and emptiness before front()
  // below, which is undefined on an empty array.
  if (streams == nullptr || !streams->is<json::Array>() || streams->as<json::Array>().empty()) {
    return Error{"iperf3 results: no streams"};
  }
  const json::Value& stream = streams->as<json::Array>().front();
  const json::Value* bytes = json::member(stream, "bytes");
  std::optional<std::uint64_t> count = bytes ? json::asCount(*bytes) : std::nullopt;
  // Only the byte count is required; duration and retransmits may be missing without failing the
  // test.
  if (!count) return Error{"iperf3 results: a stream without its bytes"};
  PeerResult peer;
  peer.bytes = *count;
  peer.seconds = peerSeconds(stream);
  const json::Value* hasRetransmits = json::member(*document, "sender_has_retransmits");
  const json::Value* retransmits = json::member(stream, "retransmits");
  if (hasRetransmits && json::asCount(*hasRetransmits) == 1u && retransmits) {
    peer.retransmits = countUnlessNone(*retransmits);
  }
  return peer;
}

// 1,250,000 bytes over 1 second give 10,000,000.
double bitsPerSecond(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds : 0;
}

Summary summarize(const LocalResult& local, const PeerResult& peer) {
  // Each side's rate uses its own duration; the client's stands in when the server gave no usable
  // one.
  const double peerSeconds = peer.seconds.value_or(local.seconds);
  Summary summary;
  if (local.sender) {
    summary.sentBytes = local.bytes;
    summary.sentBitsPerSecond = bitsPerSecond(local.bytes, local.seconds);
    summary.receivedBytes = peer.bytes;
    summary.receivedBitsPerSecond = bitsPerSecond(peer.bytes, peerSeconds);
    summary.retransmits = local.retransmits;
  } else {
    summary.sentBytes = peer.bytes;
    summary.sentBitsPerSecond = bitsPerSecond(peer.bytes, peerSeconds);
    summary.receivedBytes = local.bytes;
    summary.receivedBitsPerSecond = bitsPerSecond(local.bytes, local.seconds);
    summary.retransmits = peer.retransmits;
  }
  return summary;
}

std::string lengthPrefixed(std::string_view json) {
  // The prefix counts the JSON alone, not its own four bytes: 300 bytes of text give 00 00 01 2C.
  const auto size = static_cast<std::uint32_t>(json.size());
  std::string framed;
  framed += static_cast<char>(size >> 24);
  framed += static_cast<char>((size >> 16) & 0xFF);
  framed += static_cast<char>((size >> 8) & 0xFF);
  framed += static_cast<char>(size & 0xFF);
  framed.append(json);
  return framed;
}

std::uint32_t readLength(const unsigned char (&prefix)[4]) {
  // Each byte is widened to unsigned before the shift; left as an int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return static_cast<std::uint32_t>(prefix[0]) << 24 | static_cast<std::uint32_t>(prefix[1]) << 16 |
         static_cast<std::uint32_t>(prefix[2]) << 8 | static_cast<std::uint32_t>(prefix[3]);
}

std::string unexpectedState(std::int8_t state, std::string_view step) {
  // State has a fixed underlying type, so the cast is defined for every byte, and values without
  // an enumerator land in default.
  switch (static_cast<State>(state)) {
    case State::accessDenied:
      return "busy running another test";
    case State::serverTerminate:
      return "ended the test";
    default:
      return "sent state " + std::to_string(state) + " instead (" + std::string(step) + ")";
  }
}

}  // namespace bv::nettest::iperf3
