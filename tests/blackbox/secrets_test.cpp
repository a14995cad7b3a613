// A session with a known access key, right and wrong, in every place a
// client can put it, on every route, with a recovered failure and a broken
// connection: the key never shows in clear on standard output, standard
// error or in an answer body.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent.hpp"
#include "fixture_host.hpp"
#include "raw_client.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "Zq7-s3cret-K3y";
const std::string kWrong = "Wr0ng-gu3ss-77";

TEST(Secrets, NoAccessKeyInClearInAnyOutput) {
  FixtureHost host;  // counters that don't move: every status document holds a NaN
  host.tree().write("conf.yaml", "key: " + kKey + "\n");
  const int port = freePort();
  Agent agent({"-port", std::to_string(port), "-c", host.tree().root() + "/conf.yaml"}, host.env());
  ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();

  std::string bodies;
  for (const std::string route : {"/stat", "/walled", "/mtr", "/iperf3", "/iperf3ws"}) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> requests = {
        {route + "?key=" + kKey, {}},
        {route, {"key: " + kKey}},
        {route + "?key=" + kWrong, {}},
        {route, {"Key: " + kWrong}},
        {route + "?key=" + kWrong, {"KEY: " + kKey}},
        {route + "?a=1;key=" + kKey, {"Authorization: Bearer " + kKey}},
        {route + "?key=" + kKey + "%zz", {}},
    };
    for (const auto& [target, headers] : requests) bodies += get(port, target, headers).body;
  }

  // A client that gives up during the window: the answer can't be written.
  RawConnection leaving(port);
  leaving.send("GET /stat?key=" + kKey + "&b=2;key=" + kKey + " HTTP/1.1\r\nHost: x\r\n" +
               "key: " + kKey + "\r\nAuthorization: Basic " + kKey + "\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  leaving.reset();
  // Its recovery entry comes after the window; a loaded machine may take a
  // while to write it.
  const auto giveUp = std::chrono::steady_clock::now() + scaled(5s);
  while (agent.err().find("\nGET /stat?key=***&b=2") == std::string::npos &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(50ms);
  }

  const std::string out = agent.out(), err = agent.err();
  // The session did reach every output it should have.
  EXPECT_NE(out.find("Api key: ***\n"), std::string::npos) << out;
  EXPECT_NE(out.find("请求头密钥: [***], 查询密钥: [***], 配置密钥: [***]\n"), std::string::npos);
  EXPECT_NE(err.find("[Recovery]"), std::string::npos) << err;
  EXPECT_NE(err.find("\nGET /stat?key=***&b=2;key=*** HTTP/1.1\r\nHost: x\r\nkey: ***\r\n"
                     "Authorization: *"),
            std::string::npos)
      << err;
  for (const std::string& secret : {kKey, kWrong}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " on standard output";
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " on standard error:\n" << err;
    EXPECT_EQ(bodies.find(secret), std::string::npos) << secret << " in an answer";
  }
}

}  // namespace
}  // namespace blackbox
