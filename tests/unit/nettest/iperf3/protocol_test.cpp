/*
 * Checks the text and bytes that the iperf3 client exchanges with a server, without a socket. It
 * follows a test's course: the cookie, the parameters, the client's own results, the parsing of
 * the server's results, and the summary that joins both sides. The length prefix that frames the
 * JSON and the wording for unexpected states are checked last. The JSON that is written is
 * compared as whole strings, so a change in member order fails here as well.
 */
#include "nettest/iperf3/protocol.hpp"

#include <gtest/gtest.h>

#include <set>

namespace bv::nettest::iperf3 {
namespace {

TEST(Iperf3Protocol, CookiesAreFreshAndShapedAsIperf3Makes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string cookie = makeCookie();
    ASSERT_EQ(cookie.size(), kCookieSize);
    EXPECT_EQ(cookie.back(), '\0');
    // The first character outside the alphabet must be the closing NUL at the last index, which
    // proves that all characters before it are in the alphabet. The NUL counts towards
    // kCookieSize.
    EXPECT_EQ(cookie.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), kCookieSize - 1)
        << cookie;
    seen.insert(cookie);
  }
  // The set drops duplicates, so 50 entries mean that no two cookies were equal.
  EXPECT_EQ(seen.size(), 50u);
}

// The server reads these members; anything it does not know it ignores.
TEST(Iperf3Protocol, ParametersAskForOneTcpStream) {
  EXPECT_EQ(parametersText(5, false),
            R"({"tcp":true,"omit":0,"time":5,"num":0,"blockcount":0,"parallel":1,)"
            R"("len":131072,"pacing_timer":1000})");
  // "reverse" is written only when it is true; the forward text above leaves the member out
  // instead of sending false.
  EXPECT_EQ(parametersText(30, true),
            R"({"tcp":true,"omit":0,"time":30,"num":0,"blockcount":0,"parallel":1,)"
            R"("reverse":true,"len":131072,"pacing_timer":1000})");
}

TEST(Iperf3Protocol, ResultsCarryTheRetransmitsOnlyOfASender) {
  struct Case {
    LocalResult local;
    std::string expected;
  };
  const std::string head = R"({"cpu_util_total":0,"cpu_util_user":0,"cpu_util_system":0,)";
  // The flag takes three values: 1 for a sender with a count, 0 for a sender without one, and -1
  // for a receiver. The last row sets a count of 3 on a receiver to show that it is dropped and -1
  // written in its place.
  const Case cases[] = {
      {{.sender = true, .bytes = 1000, .seconds = 2.5, .retransmits = 7},
       head + R"("sender_has_retransmits":1,"streams":[{"id":1,"bytes":1000,"retransmits":7,)"
              R"("jitter":0,"errors":0,"packets":0,"start_time":0,"end_time":2.5}]})"},
      {{.sender = true, .bytes = 1000, .seconds = 2.5, .retransmits = std::nullopt},
       head + R"("sender_has_retransmits":0,"streams":[{"id":1,"bytes":1000,"retransmits":-1,)"
              R"("jitter":0,"errors":0,"packets":0,"start_time":0,"end_time":2.5}]})"},
      {{.sender = false, .bytes = 5, .seconds = 1, .retransmits = 3},
       head + R"("sender_has_retransmits":-1,"streams":[{"id":1,"bytes":5,"retransmits":-1,)"
              R"("jitter":0,"errors":0,"packets":0,"start_time":0,"end_time":1}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(resultsText(c.local), c.expected);
}

// Texts as Debian's iperf3 3.12 server sends them, and broken ones.
TEST(Iperf3Protocol, ReadsTheServersResults) {
  struct Case {
    std::string text;
    std::optional<PeerResult> expected;
    std::string error;
  };
  // The duration is the stream's end time with its start at 0, and missing or zero times give
  // none. A count is kept only when the flag says the sender has one: the row with flag 0 loses
  // its 4. Byte counts may come in exponent form, 1.0e3 being 1000, but not negative or as a
  // string. The last text is 23 characters long, so its error at byte 23 points just past the end,
  // where the array should have closed.
  const Case cases[] = {
      {R"({"cpu_util_total":3.03,"cpu_util_user":1.38,"cpu_util_system":1.65,)"
       R"("sender_has_retransmits":1,"congestion_used":"bbr","streams":[{"id":1,)"
       R"("bytes":2621440,"retransmits":12,"jitter":0,"errors":0,"packets":0,)"
       R"("start_time":0,"end_time":2.001249}]})",
       PeerResult{2621440, 2.001249, 12}, ""},
      // A receiving server: its "retransmits" is -1 as an unsigned number.
      {R"({"sender_has_retransmits":18446744073709551615,"streams":[{"id":1,"bytes":62914560000,)"
       R"("retransmits":18446744073709551615,"jitter":0,"errors":0,"packets":0,)"
       R"("start_time":0,"end_time":5.000181}]})",
       PeerResult{62914560000, 5.000181, std::nullopt}, ""},
      // A sender whose kernel gave no count.
      {R"({"sender_has_retransmits":1,"streams":[{"bytes":10,"retransmits":-1}]})",
       PeerResult{10, std::nullopt, std::nullopt}, ""},
      {R"({"sender_has_retransmits":0,"streams":[{"bytes":1.0e3,"retransmits":4,)"
       R"("start_time":0,"end_time":0}]})",
       PeerResult{1000, std::nullopt, std::nullopt}, ""},
      {R"({"streams":[]})", std::nullopt, "iperf3 results: no streams"},
      {R"({"streams":{}})", std::nullopt, "iperf3 results: no streams"},
      {R"({})", std::nullopt, "iperf3 results: no streams"},
      {R"({"streams":[{"bytes":-5}]})", std::nullopt, "iperf3 results: a stream without its bytes"},
      {R"({"streams":[{"bytes":"5"}]})", std::nullopt,
       "iperf3 results: a stream without its bytes"},
      {R"({"streams":[{"bytes":5})", std::nullopt,
       "iperf3 results: json: ',' or ']' belongs here at byte 23"},
  };
  for (const auto& c : cases) {
    Result<PeerResult> peer = readResults(c.text);
    // No expected value marks a row that must be refused; the loop goes on before anything reads
    // the absent result.
    if (!c.expected) {
      ASSERT_FALSE(peer.ok()) << c.text;
      EXPECT_EQ(peer.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(peer.ok()) << c.text << ": " << peer.error().message;
    EXPECT_EQ(peer->bytes, c.expected->bytes) << c.text;
    EXPECT_EQ(peer->seconds, c.expected->seconds) << c.text;
    EXPECT_EQ(peer->retransmits, c.expected->retransmits) << c.text;
  }
}

// As iperf3 reports sum_sent and sum_received: each side over its own time.
TEST(Iperf3Protocol, SummaryTakesEachSideFromWhereItWasMeasured) {
  const LocalResult forward{.sender = true, .bytes = 1'000'000, .seconds = 2, .retransmits = 3};
  const PeerResult server{.bytes = 900'000, .seconds = 2.5, .retransmits = 9};
  // Sent is 1,000,000 bytes * 8 / 2 s = 4,000,000 bit/s by the client's clock; received is 900,000
  // * 8 / 2.5 s = 2,880,000 by the server's.
  Summary sent = summarize(forward, server);
  EXPECT_EQ(sent.sentBytes, 1'000'000u);
  EXPECT_EQ(sent.receivedBytes, 900'000u);
  EXPECT_DOUBLE_EQ(sent.sentBitsPerSecond, 4'000'000);
  EXPECT_DOUBLE_EQ(sent.receivedBitsPerSecond, 2'880'000);
  EXPECT_EQ(sent.retransmits, 3u);  // the client sent

  const LocalResult reverse{.sender = false, .bytes = 800'000, .seconds = 2, .retransmits = {}};
  // The roles swap: the same server figures now fill the sent side, and the client's 800,000 * 8 /
  // 2 s = 3,200,000 bit/s the received side.
  Summary received = summarize(reverse, server);
  EXPECT_EQ(received.sentBytes, 900'000u);
  EXPECT_EQ(received.receivedBytes, 800'000u);
  EXPECT_DOUBLE_EQ(received.sentBitsPerSecond, 2'880'000);
  EXPECT_DOUBLE_EQ(received.receivedBitsPerSecond, 3'200'000);
  EXPECT_EQ(received.retransmits, 9u);  // the server sent

  // A server that gives no duration is taken over the client's.
  Summary untimed =
      summarize(forward, PeerResult{.bytes = 500'000, .seconds = {}, .retransmits = {}});
  // 500,000 * 8 over the client's 2 s.
  EXPECT_DOUBLE_EQ(untimed.receivedBitsPerSecond, 2'000'000);
  // A zero duration gives a rate of 0 instead of a division by zero.
  EXPECT_EQ(bitsPerSecond(123, 0), 0);
}

TEST(Iperf3Protocol, FramesJsonWithABigEndianLength) {
  const std::string framed = lengthPrefixed(std::string(0x0304, 'x'));
  ASSERT_EQ(framed.size(), 4u + 0x0304);
  // The length is passed explicitly because the text starts with NUL bytes, at which a plain C
  // string would end. The two low bytes differ, so a swapped byte order would show.
  EXPECT_EQ(framed.substr(0, 4), std::string("\x00\x00\x03\x04", 4));
  // The top bit is set and the last byte is above 0x7F, so a sign extension while the bytes are
  // joined would give another number.
  const unsigned char prefix[4] = {0x80, 0x01, 0x02, 0xFF};
  EXPECT_EQ(readLength(prefix), 0x800102FFu);
}

TEST(Iperf3Protocol, NamesWhatTheServerSaidInstead) {
  // States -1 and 11 have wordings of their own that leave out the step passed in; another state,
  // such as 42, is given by number with the step in brackets.
  EXPECT_EQ(unexpectedState(-1, "x"), "busy running another test");
  EXPECT_EQ(unexpectedState(11, "x"), "ended the test");
  EXPECT_EQ(unexpectedState(42, "results"), "sent state 42 instead (results)");
}

}  // namespace
}  // namespace bv::nettest::iperf3
