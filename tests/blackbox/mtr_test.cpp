// GET /mtr as a client meets it: the placeholder until the configuration
// turns route tests on; with them on, the refusals with their statuses, a
// trace of loopback (the one route a test may trace outside a lab), names
// from a private hosts file, the limit of tests at once, and a client that
// goes away. Every test writes one line for the operator.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "agent.hpp"
#include "raw_client.hpp"
#include "unit/support/loopback.hpp"
#include "unit/support/skip.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole body is compared, so the order of the members counts too. The count of 3 and the host
// are the ones MtrOff asks for; change them together.
const std::string kPlaceholder =
    R"({"data":{"count":3,"host":"127.0.0.1","message":"MTR功能暂时禁用，等待依赖问题解决"},"success":true})";

// The message goes in as it stands, without JSON escaping, so pass only text free of quotes,
// backslashes and control characters.
std::string refusal(const std::string& message) {
  return R"({"data":")" + message + R"(","success":false})";
}

// Waits until `holds` is true of the value `read` gives, or the limit passes.
template <class Read, class Holds>
bool waitFor(Read read, Holds holds, std::chrono::milliseconds limit = 10s) {
  // The limit is scaled here, so callers pass it plain.
  for (auto until = Clock::now() + scaled(limit); Clock::now() < until;) {
    if (holds(read())) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: a value that came good during the final sleep still counts,
  // and a limit of zero still gets one reading.
  return holds(read());
}

// The newline on each side makes this a whole-line match, not a match of a fragment. The very
// first line of the output has no newline before it and is not found.
bool hasLine(const Agent& agent, const std::string& line) {
  return agent.out().find("\n" + line + "\n") != std::string::npos;
}

// An agent with `config` (the key and the port are added) and, given a
// launcher, started through it.
class RouteAgent {
 public:
  // The file is written before the agent is created, since `-c` points the agent at it. `config`
  // lands after the key and port lines, so it must be top-level YAML that repeats neither. port_
  // already has its value here, as members are initialised before this body runs.
  explicit RouteAgent(const std::string& config, std::vector<std::string> launcher = {}) {
    files_.write("agent.yaml", "key: k\nport: " + std::to_string(port_) + "\n" + config);
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"-c", files_.path("agent.yaml")},
                                     std::vector<std::string>{}, std::move(launcher));
  }
  // The constructor above makes no such check itself, so a test calls this before its first
  // request.
  bool listening() { return agent_->waitUntilListening(port_); }
  Agent& agent() { return *agent_; }
  int port() const { return port_; }
  // The UDP sockets it holds: one per trace under way.
  int udpSockets() const { return udpSocketsOf(agent_->pid()); }
  // The answer to one request; a trace may take its count of seconds.
  HttpAnswer get(const std::string& target, std::chrono::seconds limit = 30s) {
    // The key header matches the `key: k` of the configuration. The target is sent as given, so
    // callers escape spaces themselves, as `a%20b` does below.
    return sendRaw(port_, "GET " + target + " HTTP/1.1\r\nHost: x\r\nkey: k\r\nConnection: close\r\n\r\n",
                   limit);
  }

 private:
  // The order matters: members are destroyed in reverse, so the Agent goes before the directory
  // that holds its configuration.
  TempTree files_;
  int port_ = freePort();
  std::unique_ptr<Agent> agent_;
};

// Four ways for the route test to stay off: no section, an explicit false despite a list of
// targets, only another test switched on, and a null section (`~`).
TEST(MtrOff, AnswersThePlaceholderExactlyWhateverElseIsSet) {
  for (const char* config : {"", "network_tests: {mtr: false, targets: [127.0.0.0/8]}\n",
                             "network_tests: {iperf3: true}\n", "network_tests: ~\n"}) {
    RouteAgent agent(config);
    ASSERT_TRUE(agent.listening()) << agent.agent().err();
    HttpAnswer answer = agent.get("/mtr?host=127.0.0.1&count=3");
    EXPECT_EQ(answer.status, 200) << config;
    EXPECT_EQ(answer.body, kPlaceholder) << config;
    // The operator's line for a route test starts with this label, as the MtrOn tests expect, so
    // its absence shows that the request went no further than the placeholder.
    EXPECT_EQ(agent.agent().out().find("网络测试"), std::string::npos) << "no test ran: " << config;
    EXPECT_EQ(agent.udpSockets(), 0);
  }
}

TEST(MtrConfig, ANetworkThatDoesNotParseStopsTheAgentWithStatus2) {
  TempTree files;
  // The first network is valid and the second is not, so the error has to name the bad entry
  // alone, with the third line of the file, where the list stands.
  files.write("agent.yaml", "network_tests:\n  mtr: true\n  targets: [203.0.113.0/24, 10.0.0.0/33]\n");
  Finished run = runToExit({"-c", files.path("agent.yaml")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "panic: yaml: unmarshal errors:\n\t  line 3: network_tests.targets: `10.0.0.0/33`: "
            "prefix length `33` is not a number from 0 to 32\n\nat bv::startup::decodeConfig\n"
            "at bv::startup::loadConfig\nat bv::startup::run\n");
  // The agent gives up before it prints even the startup lines with its port and key.
  EXPECT_EQ(run.out, "");
}

// GoogleTest builds a new fixture for each test, so each has an agent, a port and an output of its
// own, and no trace or line carries over.
class MtrOn : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_.listening()) << agent_.agent().err(); }
  // Loopback has to be listed here: without targets it is refused, as MtrRule shows.
  RouteAgent agent_{"network_tests:\n  mtr: true\n  targets: [127.0.0.0/8, \"::1\"]\n"};
};

TEST_F(MtrOn, RefusesWithAStatusAndAMessageAndSaysSoInItsLine) {
  const struct {
    const char* target;
    int status;
    const char* message;
    const char* address;  // in the line
  } cases[] = {
      {"/mtr?host=127.0.0.1&count=0", 400, "count must be from 1 to 100, not 0", ""},
      {"/mtr?host=127.0.0.1&count=101", 400, "count must be from 1 to 100, not 101", ""},
      {"/mtr?host=127.0.0.1&count=abc", 400, "count must be from 1 to 100, not 0", ""},
      {"/mtr?host=127.0.0.1&count=-5", 400, "count must be from 1 to 100, not -5", ""},
      {"/mtr", 400, "no host given", ""},
      {"/mtr?host=a%20b", 400, "not a host name or address", ""},
      {"/mtr?host=203.0.113.5", 403, "203.0.113.5 is outside the allowed targets (network_tests.targets)",
       "203.0.113.5"},
      {"/mtr?host=::ffff:198.51.100.1", 403,
       "198.51.100.1 is outside the allowed targets (network_tests.targets)", "198.51.100.1"},
      {"/mtr?host=224.0.0.1", 403, "224.0.0.1 is not a unicast address", "224.0.0.1"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = agent_.get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer.body, refusal(c.message)) << c.target;
  }
  // Read once, after all the answers, so the test counts on each line being written by the time
  // its answer has arrived.
  const std::string out = agent_.agent().out();
  for (const auto& c : cases) {
    const std::string host = std::string(c.target).find("host=") == std::string::npos
                                 ? ""
                                 : std::string(c.target).substr(std::string(c.target).find("host=") + 5);
    // The line shows the decoded host. One case alone carries an escape, so it is decoded by hand;
    // a new case with another escape needs the same.
    const std::string shown = host == "a%20b" ? "a b" : host.substr(0, host.find('&'));
    // Both lines are searched for as one piece, so the test's line must directly follow the key
    // line. The query key is empty because get() sends the key as a header.
    const std::string line = "请求密钥: [***], 查询密钥: [], 配置密钥: [***]\n网络测试: [/mtr], 目标: [" +
                             shown + "], 地址: [" + c.address + "], 结果: [" + c.message + "]\n";
    EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
  }
  EXPECT_EQ(agent_.udpSockets(), 0);
}

// The times differ from run to run, so the body is checked in fixed pieces around them: the head
// up to the first time, the members between, and the tail.
TEST_F(MtrOn, TracesLoopbackAsOneHopThatAnswersEveryProbe) {
  HttpAnswer answer = agent_.get("/mtr?host=127.0.0.1&count=2");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The members in key order; one hop, the target itself.
  const std::string head = R"({"data":{"address":"127.0.0.1","count":2,"hops":[{"address":"127.0.0.1","avgMs":)";
  EXPECT_EQ(answer.body.substr(0, head.size()), head) << answer.body;
  EXPECT_NE(answer.body.find(R"(,"hop":1,"lastMs":)"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find(R"(,"lossPercent":0,"received":2,"sent":2,"stdevMs":)"), std::string::npos)
      << answer.body;
  const std::string tail = R"(}],"host":"127.0.0.1"},"success":true})";
  // The subtraction is clamped because substr throws when its start lies past the end; a body
  // shorter than the tail is compared whole and fails normally.
  EXPECT_EQ(answer.body.substr(answer.body.size() - std::min(answer.body.size(), tail.size())), tail);
  EXPECT_TRUE(hasLine(agent_.agent(),
                      "网络测试: [/mtr], 目标: [127.0.0.1], 地址: [127.0.0.1], 结果: [ok: 1 hop, the path ends there]"))
      << agent_.agent().out();
  // The default count is 5, as the placeholder reads it; IPv6 alike.
  if (!bv::testsupport::hasIpv6Loopback()) BV_SKIP("no IPv6 loopback here");
  HttpAnswer six = agent_.get("/mtr?host=%3A%3A1");
  ASSERT_EQ(six.status, 200) << six.body;
  EXPECT_NE(six.body.find(R"("hops":[{"address":"::1",)"), std::string::npos) << six.body;
  EXPECT_NE(six.body.find(R"("received":5,"sent":5,)"), std::string::npos) << six.body;
  EXPECT_NE(six.body.find(R"("count":5,)"), std::string::npos) << six.body;
  EXPECT_EQ(agent_.udpSockets(), 0);
}

TEST_F(MtrOn, AFifthTestAtOnceIsRefusedWhileStatusStillAnswers) {
  // Four traces of ten rounds hold their slots for nine seconds.
  std::vector<RawConnection> running;
  for (int i = 0; i < 4; ++i) {
    // The vector moves its connections as it grows, which is why RawConnection has a move
    // constructor that leaves the old object without a descriptor.
    running.emplace_back(agent_.port());
    ASSERT_TRUE(running.back().send("GET /mtr?host=127.0.0.1&count=10 HTTP/1.1\r\nHost: x\r\nkey: k\r\n\r\n"));
  }
  // All four sockets must be open before the next request, or it could take a free slot itself and
  // be answered with 200.
  ASSERT_TRUE(waitFor([&] { return agent_.udpSockets(); }, [](int n) { return n == 4; }))
      << agent_.udpSockets();
  HttpAnswer fifth = agent_.get("/mtr?host=127.0.0.1&count=1");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, refusal("too many route tests under way (at most 4); try again later"));
  const auto asked = Clock::now();
  EXPECT_EQ(agent_.get("/stat").status, 200);  // the loop is not held by the traces
  // The bound is shorter than the nine seconds the traces run, so a status answer that had to wait
  // for them would miss it.
  EXPECT_LT(Clock::now() - asked, scaled(5s));
  for (RawConnection& connection : running) {
    // These requests don't ask for the connection to be closed, so the end of the body is what
    // stops the reading. A refusal never matches and shows up as a wrong status after the limit.
    const auto received = connection.readUntil(scaled(30s), [](const std::string& text) {
      return text.find(R"("success":true})") != std::string::npos;
    });
    EXPECT_EQ(parseAnswer(received.text).status, 200) << received.text;
  }
  // Polled rather than checked once, since a socket may close slightly after its answer is sent.
  EXPECT_TRUE(waitFor([&] { return agent_.udpSockets(); }, [](int n) { return n == 0; }));
  EXPECT_EQ(agent_.get("/mtr?host=127.0.0.1&count=1").status, 200);  // the slots are free again
}

TEST_F(MtrOn, AClientThatGoesAwayEndsItsTest) {
  {
    RawConnection client(agent_.port());
    ASSERT_TRUE(client.send("GET /mtr?host=127.0.0.1&count=100 HTTP/1.1\r\nHost: x\r\nkey: k\r\n\r\n"));
    // The trace must be seen under way before the client leaves; otherwise the wait for zero
    // sockets below could succeed before the trace had begun.
    ASSERT_TRUE(waitFor([&] { return agent_.udpSockets(); }, [](int n) { return n == 1; }));
  }  // closed, a hundred seconds before the trace would end
  // The default limit of ten seconds is far below the hundred the trace would take, so only a
  // trace cut short passes.
  EXPECT_TRUE(waitFor([&] { return agent_.udpSockets(); }, [](int n) { return n == 0; }));
  EXPECT_TRUE(waitFor([&] { return agent_.agent().out(); }, [](const std::string& out) {
    return out.find("网络测试: [/mtr], 目标: [127.0.0.1], 地址: [127.0.0.1], "
                    "结果: [stopped: the client went away]\n") != std::string::npos;
  })) << agent_.agent().out();
  EXPECT_EQ(agent_.get("/mtr?host=127.0.0.1&count=1").status, 200);
}

TEST(MtrRule, WithoutTargetsLoopbackAndLinkLocalAreRefused) {
  RouteAgent agent("network_tests:\n  mtr: true\n");
  ASSERT_TRUE(agent.listening()) << agent.agent().err();
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1 is a loopback address: tested only when network_tests.targets lists it"},
      {"127.1.2.3", "127.1.2.3 is a loopback address: tested only when network_tests.targets lists it"},
      {"%5B::1%5D", "::1 is a loopback address: tested only when network_tests.targets lists it"},
      {"169.254.169.254",
       "169.254.169.254 is a link-local address: tested only when network_tests.targets lists it"},
      {"fe80::1", "fe80::1 is a link-local address: tested only when network_tests.targets lists it"},
  };
  for (const auto& [host, message] : cases) {
    HttpAnswer answer = agent.get(std::string("/mtr?host=") + host);
    EXPECT_EQ(answer.status, 403) << host;
    EXPECT_EQ(answer.body, refusal(message)) << host;
  }
}

// Names come from a hosts file of the test's own, in a mount namespace of
// the agent's own, with DNS left out of the lookup and, for a static agent
// (which asks DNS after the file whatever nsswitch.conf says), a name
// server on loopback, where nothing answers: no query leaves the machine.
class MtrNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) BV_SKIP("a private hosts file needs root (a mount namespace)");
    struct stat ignored;
    // A bind mount needs an existing file to cover, so both must be present; the launcher below
    // passes over a missing resolv.conf instead.
    if (::stat("/etc/nsswitch.conf", &ignored) != 0 || ::stat("/etc/hosts", &ignored) != 0) {
      BV_SKIP("no /etc/nsswitch.conf or /etc/hosts to mount over");
    }
    files_.write("hosts", "127.0.0.7 loop-seven.test\n127.0.0.2 sneaky.test\n"
                          "198.51.100.9 outside.test\n::1 six.test\n");
    files_.write("nsswitch.conf", "hosts: files\n");
    files_.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    // The shell receives the three file paths as $0, $1 and $2. `shift 2` drops $1 and $2, and as
    // $0 is not part of "$@", what remains is the agent's command. `exec` then puts the agent in
    // the shell's place instead of leaving it as a child. Private propagation keeps the mounts
    // from spreading to the rest of the machine, and `&&` keeps the agent from starting if a mount
    // fails.
    agent_ = std::make_unique<RouteAgent>(
        "network_tests:\n  mtr: true\n  targets: [127.0.0.7, \"::1\"]\n",
        std::vector<std::string>{
            "/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c",
            R"(mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/nsswitch.conf && )"
            R"({ [ ! -e /etc/resolv.conf ] || mount --bind "$2" /etc/resolv.conf; } && shift 2 && exec "$@")",
            files_.path("hosts"), files_.path("nsswitch.conf"), files_.path("resolv.conf")});
    ASSERT_TRUE(agent_->listening()) << agent_->agent().err();
  }

  TempTree files_;
  std::unique_ptr<RouteAgent> agent_;
};

TEST_F(MtrNames, ANameIsTracedAsWhatItResolvesToAndJudgedSo) {
  // The answer carries both: `address` is what the name resolved to, `host` the name as it was
  // asked.
  HttpAnswer traced = agent_->get("/mtr?host=loop-seven.test&count=2");
  ASSERT_EQ(traced.status, 200) << traced.body;
  EXPECT_NE(traced.body.find(R"({"data":{"address":"127.0.0.7","count":2,"hops":[{"address":"127.0.0.7",)"),
            std::string::npos)
      << traced.body;
  EXPECT_NE(traced.body.find(R"("host":"loop-seven.test"})"), std::string::npos) << traced.body;
  HttpAnswer six = agent_->get("/mtr?host=six.test&count=1");
  EXPECT_EQ(six.status, 200) << six.body;
  EXPECT_NE(six.body.find(R"({"data":{"address":"::1",)"), std::string::npos) << six.body;
  // The refusal names the resolved address, not the name, which shows that the rule is applied
  // after the lookup.
  const std::pair<const char*, const char*> refused[] = {
      {"sneaky.test", "127.0.0.2 is outside the allowed targets (network_tests.targets)"},
      {"outside.test", "198.51.100.9 is outside the allowed targets (network_tests.targets)"},
  };
  for (const auto& [host, message] : refused) {
    HttpAnswer answer = agent_->get(std::string("/mtr?host=") + host);
    EXPECT_EQ(answer.status, 403) << host;
    EXPECT_EQ(answer.body, refusal(message)) << host;
  }
  // The resolver's reason: "name or service not known" from the file
  // alone, another where DNS was asked too.
  HttpAnswer unknown = agent_->get("/mtr?host=nowhere.test");
  // Without an address there is nothing to judge against the targets, so this is a 400, not a 403.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body.rfind(R"({"data":"cannot resolve nowhere.test: )", 0), 0u) << unknown.body;
  const std::string out = agent_->agent().out();
  // The last entry stops before the resolver's reason, which varies, so the entries are sought as
  // fragments and not with hasLine.
  for (const std::string line :
       {"网络测试: [/mtr], 目标: [loop-seven.test], 地址: [127.0.0.7], 结果: [ok: 1 hop, the path ends there]",
        "网络测试: [/mtr], 目标: [sneaky.test], 地址: [127.0.0.2], 结果: [127.0.0.2 is outside the allowed "
        "targets (network_tests.targets)]",
        "网络测试: [/mtr], 目标: [nowhere.test], 地址: [], 结果: [cannot resolve nowhere.test: "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin\n" << out;
  }
}

}  // namespace
}  // namespace blackbox
