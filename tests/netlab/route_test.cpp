// GET /mtr in the lab, checked against Debian's mtr run in the same lab at
// the same time: the same hops in the same order, a silent router as an
// empty address with all probes lost, loss on a lossy link within
// statistical bounds of mtr's figure and of the link's own; IPv4 and IPv6;
// and the agent as an unprivileged user without capabilities.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent.hpp"
#include "json_text.hpp"
#include "lab.hpp"
#include "mtr_tool.hpp"
#include "unit/support/skip.hpp"

namespace netlab {
namespace {

using blackbox::Agent;
using blackbox::HttpAnswer;
using namespace std::chrono_literals;

// A hundred rounds a tenth of a second apart (the test build's timing):
// ten seconds per trace, and loss figures good to a few percent.
constexpr int kRounds = 100;
constexpr double kSpacing = 0.1;
constexpr int kLossPercent = 30;
// With 100 probes at 30 % loss one figure's standard deviation is 4.6
// points, a difference of two 6.5: 20 and 26 points are over four of them
// (a chance below 1 in 10 000 that a sound run fails), while a hop that
// lost nothing or everything is far outside.
constexpr double kFromTheLink = 20;
constexpr double kFromMtr = 26;

struct AgentHop {
  std::string address;
  double loss = 0;
  std::int64_t sent = 0;
};

std::vector<AgentHop> hopsOf(const std::string& body) {
  std::vector<AgentHop> hops;
  const boost::json::value answer = parseJson(body);
  const auto* envelope = answer.if_object();
  if (envelope == nullptr || !envelope->contains("data")) return hops;
  const auto* data = envelope->at("data").if_object();
  if (data == nullptr || !data->contains("hops")) return hops;
  for (const auto& hop : data->at("hops").as_array()) {
    const auto& fields = hop.as_object();
    hops.push_back(AgentHop{std::string(fields.at("address").as_string()),
                            fields.at("lossPercent").to_number<double>(),
                            fields.at("sent").to_number<std::int64_t>()});
  }
  return hops;
}

// mtr's "???" is the agent's empty address.
std::vector<std::string> addressesOf(const std::vector<AgentHop>& hops) {
  std::vector<std::string> addresses;
  for (const AgentHop& hop : hops) addresses.push_back(hop.address.empty() ? "???" : hop.address);
  return addresses;
}

class RouteLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab_.ready()) BV_SKIP(lab_.failure());
    inHost_ = std::make_unique<InNamespace>(lab_, "host");
    ASSERT_TRUE(inHost_->entered()) << "cannot enter the lab's host namespace";
    port_ = blackbox::freePort();
  }

  // Before the lab goes: the agent runs in it.
  void TearDown() override { agent_.reset(); }

  // The agent on the lab's host with route tests on (any target but
  // loopback and link-local), its rounds `kSpacing` apart.
  void startAgent(std::vector<std::string> launcher = {}) {
    files_.write("agent.yaml", "key: k\nport: " + std::to_string(port_) + "\nnetwork_tests:\n  mtr: true\n");
    // Readable by an agent that runs as another user.
    std::filesystem::permissions(files_.root(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
    std::filesystem::permissions(files_.path("agent.yaml"), std::filesystem::perms::owner_read |
                                                                std::filesystem::perms::others_read);
    agent_ = std::make_unique<Agent>(
        std::vector<std::string>{"-c", files_.path("agent.yaml")},
        std::vector<std::string>{"BRISVANE_TEST_TRACE_INTERVAL_MS=" + std::to_string(int(kSpacing * 1000)),
                                 "BRISVANE_TEST_PROBE_TIMEOUT_MS=1000"},
        std::move(launcher), blackbox::kShortLimitsAgent);
    ASSERT_TRUE(agent_->waitUntilListening(port_)) << agent_->err();
  }

  HttpAnswer trace(const std::string& target, int count) {
    return blackbox::sendRaw(port_,
                             "GET /mtr?host=" + target + "&count=" + std::to_string(count) +
                                 " HTTP/1.1\r\nHost: x\r\nkey: k\r\nConnection: close\r\n\r\n",
                             60s);
  }

  // The agent's trace and mtr's, in ICMP and in UDP mode, all at once.
  void compareWithMtr(const std::string& target, const std::vector<std::string>& hops) {
    MtrReport icmp, udp;
    std::thread icmpRun([&] { icmp = runMtr(lab_, target, kRounds, kSpacing); });
    std::thread udpRun([&] { udp = runMtr(lab_, target, kRounds, kSpacing, {"-u"}); });
    HttpAnswer answer = trace(target, kRounds);
    icmpRun.join();
    udpRun.join();
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::vector<AgentHop> agentHops = hopsOf(answer.body);
    EXPECT_EQ(addressesOf(agentHops), hops) << answer.body;
    for (const MtrReport* report : {&icmp, &udp}) {
      ASSERT_TRUE(report->ok) << report->output;
      EXPECT_EQ(hostsOf(report->hubs), hops) << report->output;
      if (report->hubs.size() != agentHops.size()) continue;
      for (size_t i = 0; i < agentHops.size(); ++i) {
        EXPECT_NEAR(agentHops[i].loss, report->hubs[i].loss, kFromMtr) << "hop " << i + 1 << "\n"
                                                                         << answer.body << "\n"
                                                                         << report->output;
      }
    }
    ASSERT_EQ(agentHops.size(), 3u);
    for (const AgentHop& hop : agentHops) EXPECT_EQ(hop.sent, kRounds);
    EXPECT_EQ(agentHops[0].loss, 0);    // before the lossy link
    EXPECT_EQ(agentHops[1].loss, 100);  // the silent router
    EXPECT_NEAR(agentHops[2].loss, kLossPercent, kFromTheLink) << answer.body;
    EXPECT_NEAR(icmp.hubs.back().loss, kLossPercent, kFromTheLink) << icmp.output;
  }

  Lab lab_;
  std::unique_ptr<InNamespace> inHost_;
  blackbox::TempTree files_;
  int port_ = 0;
  std::unique_ptr<Agent> agent_;
};

// r1 drops 30 % of what it forwards towards the target; r2 never says that
// a probe's time ran out.
TEST_F(RouteLab, MatchesMtrHopForHopWithASilentRouterAndALossyLink) {
  ASSERT_TRUE(lab_.loss("r1", kLossPercent)) << lab_.failure();
  ASSERT_TRUE(lab_.silent("r2")) << lab_.failure();
  startAgent();
  for (const auto& [target, hops] : {std::pair{kTarget4, kHops4}, std::pair{kTarget6, kHops6}}) {
    SCOPED_TRACE(target);
    compareWithMtr(target, {hops[0], "???", hops[2]});
  }
}

TEST_F(RouteLab, TracesAsAnUnprivilegedUserWithoutCapabilities) {
  startAgent({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
              "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs"});
  const std::string status = blackbox::slurp("/proc/" + std::to_string(agent_->pid()) + "/status");
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nCapBnd:\t0000000000000000\n"), std::string::npos) << status;
  for (const auto& [target, hops] : {std::pair{kTarget4, kHops4}, std::pair{kTarget6, kHops6}}) {
    HttpAnswer answer = trace(target, 3);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(addressesOf(hopsOf(answer.body)), hops) << answer.body;
  }
}

}  // namespace
}  // namespace netlab
