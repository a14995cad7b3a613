// /iperf3 in the lab: Debian's iperf3 server on the target, the target's
// link shaped by tbf, the agent on the host. Its received rate beside
// Debian's own client's (`iperf3 -c ... -J`, end.sum_received), measured
// in the same lab and the same run, forward and reverse, IPv4 and IPv6;
// and a server cut off, refused at the connect deadline.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent.hpp"
#include "json_text.hpp"
#include "lab.hpp"
#include "unit/support/iperf3_server.hpp"
#include "unit/support/skip.hpp"

namespace netlab {
namespace {

// A rate a busy two-core machine holds steadily through the lab's routers.
constexpr int kMbit = 50;
constexpr int kSeconds = 3;
constexpr double kTolerance = 0.15;

struct Figure {
  bool ok = false;
  double receivedBitsPerSecond = 0;
  std::string output;  // for a failure's message
};

Figure agentFigure(const Lab& lab, int port, const std::string& target, bool reverse) {
  InNamespace host(lab, "host");
  blackbox::HttpAnswer answer =
      blackbox::get(port, "/iperf3?key=k&host=" + target + "&seconds=" + std::to_string(kSeconds) +
                              "&reverse=" + (reverse ? "1" : "0"));
  Figure figure{false, 0, answer.body};
  const boost::json::value body = parseJson(answer.body);
  if (answer.status != 200 || !body.is_object()) return figure;
  figure.receivedBitsPerSecond = body.at("data").at("receivedBitsPerSecond").to_number<double>();
  figure.ok = true;
  return figure;
}

Figure iperf3Figure(const Lab& lab, const std::string& target, bool reverse) {
  std::vector<std::string> argv = {"iperf3", "-c", target, "-t", std::to_string(kSeconds), "-J"};
  if (reverse) argv.push_back("-R");
  Ran ran = lab.run("host", argv, std::chrono::seconds(60));
  Figure figure{false, 0, ran.output};
  const boost::json::value report = parseJson(ran.output);
  if (ran.status != 0 || !report.is_object()) return figure;
  figure.receivedBitsPerSecond =
      report.at("end").at("sum_received").at("bits_per_second").to_number<double>();
  figure.ok = true;
  return figure;
}

TEST(Iperf3Lab, ReceivedRateMatchesIperf3sOwnClientOnAShapedLink) {
  if (!bv::testsupport::haveIperf3()) BV_SKIP("no /usr/bin/iperf3 (apt-get install iperf3)");
  Lab lab;
  if (!lab.ready()) BV_SKIP(lab.failure());
  ASSERT_TRUE(lab.shape(kMbit)) << lab.failure();
  bv::testsupport::Iperf3Server server(5201, {"ip", "netns", "exec", lab.ns("target")});
  ASSERT_TRUE(server.waitUntilListening()) << server.log();

  blackbox::TempTree files;
  const int port = 8080;  // the host namespace is the lab's own
  files.write("agent.yaml",
              "key: k\nport: " + std::to_string(port) + "\nnetwork_tests:\n  iperf3: true\n");
  // The agent's launcher is started by its path, not searched for.
  blackbox::Agent agent({"-c", files.path("agent.yaml")}, {},
                        {"/sbin/ip", "netns", "exec", lab.ns("host")});
  {
    InNamespace host(lab, "host");
    ASSERT_TRUE(host.entered());
    ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();
  }
  int tests = 0;
  auto serverReady = [&] {
    return server.waitUntilListening(blackbox::scaled(std::chrono::seconds(10)), ++tests);
  };
  for (const std::string target : {kTarget4, kTarget6}) {
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(target + (reverse ? " reverse" : " forward"));
      ASSERT_TRUE(serverReady()) << server.log();
      const Figure ours = agentFigure(lab, port, target, reverse);
      ASSERT_TRUE(ours.ok) << ours.output;
      ASSERT_TRUE(serverReady()) << server.log();
      const Figure theirs = iperf3Figure(lab, target, reverse);
      ASSERT_TRUE(theirs.ok) << theirs.output;
      // The shaped link, not the machine, sets the pace.
      EXPECT_LT(theirs.receivedBitsPerSecond, kMbit * 1.2e6) << theirs.output;
      EXPECT_NEAR(ours.receivedBitsPerSecond, theirs.receivedBitsPerSecond,
                  kTolerance * theirs.receivedBitsPerSecond)
          << "agent " << ours.receivedBitsPerSecond << ", iperf3 " << theirs.receivedBitsPerSecond;
    }
  }
  // The server's link cut (r2 drops all it forwards towards the target):
  // nothing answers the connection, and the refusal comes at the connect
  // deadline.
  ASSERT_TRUE(lab.loss("r2", 100)) << lab.failure();
  {
    InNamespace host(lab, "host");
    const auto start = std::chrono::steady_clock::now();
    blackbox::HttpAnswer silent = blackbox::get(port, "/iperf3?key=k&host=203.0.113.2");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(silent.status, 422);
    EXPECT_EQ(
        silent.body,
        R"({"data":"iperf3 server 203.0.113.2:5201: connect: no answer within 3 s","success":false})");
    EXPECT_GE(took, std::chrono::seconds(3));
    EXPECT_LT(took, blackbox::scaled(std::chrono::seconds(8)));
  }
  const std::string out = agent.out();
  EXPECT_NE(
      out.find("网络测试: [/iperf3], 目标: [2001:db8:3::2], 地址: [2001:db8:3::2], 结果: [ok: "),
      std::string::npos)
      << out;
}

}  // namespace
}  // namespace netlab
