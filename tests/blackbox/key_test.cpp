// The access key as callers meet it: the decision, the masked diagnostic
// lines, and the placeholder answers behind the check.

#include <gtest/gtest.h>

#include "agent.hpp"
#include "fixture_host.hpp"

namespace blackbox {
namespace {

// Starts an agent with the key "a b" for each test and talks to it over HTTP. SetUp waits until
// the port answers, so a test can send its first request at once. The blank in the key brings URL
// decoding into the check, since a query has to carry it as + or %20. The tests look at the
// answers and at what the agent has printed.
class KeyedAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    agent_ = std::make_unique<Agent>(
        std::vector<std::string>{"-port", std::to_string(port_), "-key", "a b"}, host_.env());
    ASSERT_TRUE(agent_->waitUntilListening(port_)) << agent_->err();
  }

  // Declared before agent_ and so destroyed after it: the agent is gone before the host it was
  // started on.
  FixtureHost host_;
  int port_ = 0;
  std::unique_ptr<Agent> agent_;
};

TEST_F(KeyedAgent, WrongKeyIsRefusedAtOnceOnEveryRoute) {
  for (const char* route : {"/stat", "/walled", "/mtr", "/iperf3", "/iperf3ws"}) {
    auto started = std::chrono::steady_clock::now();
    // A+b decodes to "A b", which differs from the key only in case, so the comparison has to be
    // exact.
    HttpAnswer answer = get(port_, std::string(route) + "?key=A+b");
    EXPECT_EQ(answer.status, 500) << route;
    EXPECT_EQ(answer.body, "{\"data\":\"Api key Incorrect\",\"success\":false}") << route;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400)) << route;
  }
}

TEST_F(KeyedAgent, RightKeyInHeaderOrQueryPasses) {
  EXPECT_EQ(get(port_, "/mtr", {"KEY: a b"}).status, 200);
  EXPECT_EQ(get(port_, "/mtr?key=a+b").status, 200);
  // Of several key parameters the first one decides: the right key followed by a wrong one passes,
  // the reverse is refused.
  EXPECT_EQ(get(port_, "/mtr?key=a%20b&key=wrong").status, 200);
  EXPECT_EQ(get(port_, "/mtr?key=wrong&key=a+b").status, 500);
  // A wrong header does not spoil a right query key; one match is enough.
  EXPECT_EQ(get(port_, "/mtr?key=a+b", {"key: wrong"}).status, 200);
}

TEST_F(KeyedAgent, DiagnosticLinesShowOnlyMaskedKeysWithTheirLabels) {
  get(port_, "/walled?key=nope");
  get(port_, "/stat", {"Key: nope"});
  std::string out = agent_->out();
  // A key that was not sent shows as [], one that was sent as [***]. /walled and /stat label the
  // header's key differently.
  EXPECT_NE(out.find("请求密钥: [], 查询密钥: [***], 配置密钥: [***]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("请求头密钥: [***], 查询密钥: [], 配置密钥: [***]\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("nope"), std::string::npos);
  EXPECT_EQ(out.find("a b"), std::string::npos);
  EXPECT_EQ(agent_->err().find("a b"), std::string::npos);
}

TEST_F(KeyedAgent, PlaceholdersEchoTheirParameters) {
  // A missing count gives 5 and an unreadable one 0. %2B7 decodes to "+7" and reads as 7, while a
  // bare + decodes to a blank, and " 7" gives 0. Ports are echoed without a range check, as -1 and
  // 70000 show.
  const std::pair<std::string, std::string> cases[] = {
      {"/mtr?key=a+b",
       R"({"data":{"count":5,"host":"","message":"MTR功能暂时禁用，等待依赖问题解决"},"success":true})"},
      {"/mtr?key=a+b&count=abc&host=h",
       R"({"data":{"count":0,"host":"h","message":"MTR功能暂时禁用，等待依赖问题解决"},"success":true})"},
      {"/mtr?key=a+b&count=%2B7",
       R"({"data":{"count":7,"host":"","message":"MTR功能暂时禁用，等待依赖问题解决"},"success":true})"},
      {"/mtr?key=a+b&count=+7",
       R"({"data":{"count":0,"host":"","message":"MTR功能暂时禁用，等待依赖问题解决"},"success":true})"},
      {"/iperf3?key=a+b",
       R"({"data":{"host":"","message":"Iperf3功能暂时禁用，等待依赖问题解决","port":5201},"success":true})"},
      {"/iperf3?key=a+b&port=-1",
       R"({"data":{"host":"","message":"Iperf3功能暂时禁用，等待依赖问题解决","port":-1},"success":true})"},
      {"/iperf3ws?key=a+b&host=a%3Cb&port=70000",
       R"({"data":{"host":"a\u003cb","message":"Iperf3 WebSocket功能暂时禁用，等待依赖问题解决","port":70000},"success":true})"},
  };
  for (const auto& [target, body] : cases) {
    HttpAnswer answer = get(port_, target);
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_EQ(answer.body, body) << target;
  }
}

}  // namespace
}  // namespace blackbox
