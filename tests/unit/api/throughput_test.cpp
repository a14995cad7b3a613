/*
 * Checks two pieces of the throughput endpoints: whether a request's version and headers ask for a
 * WebSocket, and the exact JSON text of an interval message.
 */
#include "api/throughput.hpp"

#include <gtest/gtest.h>

namespace bv::api {
namespace {

// List entries are compared whole and without regard to case, after trimming blanks and tabs:
// "Upgrade ,\tclose" names the upgrade, "Upgraded" and "websockets" do not.
TEST(AsksForWebSocket, Http11AndBothHeadersNamingTheUpgradeAsATokenOfTheirList) {
  struct Case {
    std::vector<Header> headers;
    bool asks;
  };
  const Case cases[] = {
      {{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, true},
      {{{"upgrade", "WebSocket"}, {"CONNECTION", "upgrade"}}, true},
      // Firefox sends "keep-alive, Upgrade".
      {{{"Upgrade", "websocket"}, {"Connection", "keep-alive, Upgrade"}}, true},
      {{{"Upgrade", "h2c, websocket"}, {"Connection", "Upgrade ,\tclose"}}, true},
      {{{"Upgrade", "websocket"}}, false},
      {{{"Connection", "Upgrade"}}, false},
      {{{"Upgrade", "websockets"}, {"Connection", "Upgrade"}}, false},
      {{{"Upgrade", "websocket"}, {"Connection", "keep-alive"}}, false},
      {{{"Upgrade", "websocket"}, {"Connection", "Upgraded"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The version is left at its default, which must count as HTTP/1.1 or the rows that expect
    // true would fail.
    Request request;
    request.headers = c.headers;
    std::string shown;
    for (const auto& [name, value] : c.headers) shown += name + ": " + value + "; ";
    EXPECT_EQ(asksForWebSocket(request), c.asks) << shown;
    // HTTP/1.0 has no upgrade.
    request.version = "HTTP/1.0";
    EXPECT_FALSE(asksForWebSocket(request)) << shown;
  }
}

TEST(IntervalMessage, NamesTheSecondItsBytesAndTheirRateInThatOrder) {
  EXPECT_EQ(intervalMessage(
                {.start = 0, .end = 1.000125, .bytes = 125000000, .bitsPerSecond = 999875015.6}),
            R"({"start":0,"end":1.000125,"bytes":125000000,"bitsPerSecond":999875015.6})");
  EXPECT_EQ(intervalMessage({.start = 29.5, .end = 30, .bytes = 0, .bitsPerSecond = 0}),
            R"({"start":29.5,"end":30,"bytes":0,"bitsPerSecond":0})");
}

}  // namespace
}  // namespace bv::api
