// The throughput tests as a client meets them. Off (the default): both
// routes answer their placeholders exactly. On, against Debian's iperf3
// server on loopback: /iperf3's answer and its refusals, one test at a
// time, /stat answered while a test runs; /iperf3ws with a WebSocket client
// of its own (ws_client.py) over ws:// and wss://, and a client that goes
// away stopping the test at the server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "agent.hpp"
#include "netlab/json_text.hpp"
#include "raw_client.hpp"
#include "unit/support/iperf3_server.hpp"
#include "unit/support/skip.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

// Compared byte for byte, so key order counts too. The request behind it names neither host nor
// port, hence the empty host and 5201; the WebSocket one below echoes the h and 9 it was given.
const std::string kIperf3Placeholder =
    R"({"data":{"host":"","message":"Iperf3功能暂时禁用，等待依赖问题解决","port":5201},"success":true})";
const std::string kIperf3WsPlaceholder =
    R"({"data":{"host":"h","message":"Iperf3 WebSocket功能暂时禁用，等待依赖问题解决","port":9},"success":true})";

TEST(Iperf3Off, BothRoutesAnswerThePlaceholdersWithoutTheSwitch) {
  // Three ways to be off: no network_tests section, a section that enables just mtr, and an
  // explicit false. The last also lists targets, which must not switch the tests on by themselves.
  const char* configs[] = {
      "key: k\n",
      "key: k\nnetwork_tests:\n  mtr: true\n",
      "key: k\nnetwork_tests:\n  iperf3: false\n  targets: [127.0.0.0/8]\n",
  };
  for (const char* config : configs) {
    SCOPED_TRACE(config);
    TempTree files;
    files.write("agent.yaml", config);
    const int port = freePort();
    Agent agent({"-c", files.path("agent.yaml"), "-port", std::to_string(port)});
    ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();
    HttpAnswer plain = get(port, "/iperf3?key=k");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, kIperf3Placeholder);
    // An upgrade asked for changes nothing: the placeholder, in plain HTTP.
    HttpAnswer upgrade =
        get(port, "/iperf3ws?key=k&host=h&port=9",
            {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
    // A 101 here would mean the handshake was taken up although the tests are off.
    EXPECT_EQ(upgrade.status, 200);
    EXPECT_EQ(upgrade.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(upgrade.body, kIperf3WsPlaceholder);
    EXPECT_EQ(agent.out().find("网络测试"), std::string::npos) << "no test ran";
  }
}

// The agent with the throughput tests on, loopback allowed, and Debian's
// iperf3 server beside it.
class Iperf3On : public ::testing::Test {
 protected:
  // The server must be listening before a test asks the agent to connect to it. The agent comes
  // last, with a config that already names its port.
  void SetUp() override {
    if (!bv::testsupport::haveIperf3()) BV_SKIP("no /usr/bin/iperf3 (apt-get install iperf3)");
    server_ = std::make_unique<bv::testsupport::Iperf3Server>(freePort());
    ASSERT_TRUE(server_->waitUntilListening()) << server_->log();
    start(config());
  }

  // Allows loopback in both families and nothing else, which the 403 case below relies on. The
  // port stands in the file, so start() passes no -port. The text ends in a newline, so a caller
  // can append further top-level sections, as the TLS test does.
  std::string config() const {
    return "key: k\nport: " + std::to_string(port_) +
           "\nnetwork_tests:\n  iperf3: true\n  targets: [127.0.0.0/8, \"::1/128\"]\n";
  }
  void start(const std::string& text) {
    files_.write("agent.yaml", text);
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"-c", files_.path("agent.yaml")});
    ASSERT_TRUE(agent_->waitUntilListening(port_)) << agent_->err();
  }

  // Supplies the valid key and the real server's port, so a test varies just the rest: "host=::1"
  // becomes /iperf3?key=k&port=N&host=::1. Tests that need another key or port write the whole
  // target out instead.
  std::string target(const std::string& route, const std::string& query) const {
    return route + "?key=k&port=" + std::to_string(server_->port()) + "&" + query;
  }

  // ws_client.py's report of one WebSocket conversation.
  json::value webSocket(const std::string& target, const std::string& options = "") const {
    // The target is quoted because the shell would act on its & and ?. The options go in as they
    // are, so that they can be several words; a caller quotes any path inside them.
    Shell ran = shell("python3 " + quoted(BRISVANE_WS_CLIENT) + " " + std::to_string(port_) + " " +
                      quoted(target) + " " + options);
    json::value report = netlab::parseJson(ran.out);
    // Output that is not a JSON object, such as a Python traceback, fails here with the text
    // shown.
    EXPECT_TRUE(report.is_object()) << ran.out;
    return report;
  }

  // Waits until the agent's output holds `text` `count` times.
  bool waitForOut(const std::string& text, std::chrono::milliseconds limit) const {
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      // The search covers the whole output so far, and a single occurrence is enough. Polling is
      // needed because the agent may write its line after the client already has the answer.
      if (agent_->outNow().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Members are destroyed in reverse order, so the agent goes first, ahead of its config files and
  // the server it talks to.
  std::unique_ptr<bv::testsupport::Iperf3Server> server_;
  TempTree files_;
  // Picked when the fixture is constructed, before SetUp() runs, because config() writes it and
  // start() waits on it. It stays the same when a test starts a second agent.
  int port_ = freePort();
  std::unique_ptr<Agent> agent_;
};

TEST_F(Iperf3On, RunsATestForwardAndReverseOverBothFamilies) {
  struct Case {
    const char* host;
    bool reverse;
  };
  int tests = 0;
  // Two runs cover both directions and both address families: forward over IPv4, reverse over
  // IPv6.
  for (const Case& c : {Case{"127.0.0.1", false}, Case{"::1", true}}) {
    SCOPED_TRACE(c.host);
    // iperf3 prints its listening line anew for each test it is ready to take. The count goes 1,
    // then 2, so the second run waits until the server has finished with the first instead of
    // meeting it busy.
    ASSERT_TRUE(server_->waitUntilListening(scaled(10s), ++tests)) << server_->log();
    HttpAnswer answer =
        get(port_, target("/iperf3", std::string("host=") + c.host +
                                         "&seconds=2&reverse=" + (c.reverse ? "1" : "0")));
    ASSERT_EQ(answer.status, 200) << answer.body;
    json::value body = netlab::parseJson(answer.body);
    ASSERT_TRUE(body.is_object()) << answer.body;
    EXPECT_EQ(body.at("success"), true);
    const json::object& data = body.at("data").as_object();
    // Every member, in the writer's key order.
    std::vector<std::string> keys;
    // boost::json keeps members in the order they were parsed, so comparing the list catches a
    // reordered key as well as a missing or an extra one.
    for (const auto& member : data) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "receivedBitsPerSecond",
                                              "receivedBytes", "retransmits", "reverse", "seconds",
                                              "sentBitsPerSecond", "sentBytes"}));
    EXPECT_EQ(data.at("host"), c.host);
    EXPECT_EQ(data.at("port"), server_->port());
    EXPECT_EQ(data.at("seconds"), 2);
    EXPECT_EQ(data.at("reverse"), c.reverse);
    // to_number accepts an integer or a floating-point value, so the check does not depend on how
    // the number was written.
    EXPECT_GT(data.at("receivedBytes").to_number<double>(), 0);
    // Data still under way when the test ends has been sent but not received, so the two may
    // differ, though in this direction alone.
    EXPECT_LE(data.at("receivedBytes").to_number<double>(),
              data.at("sentBytes").to_number<double>());
    EXPECT_GT(data.at("receivedBitsPerSecond").to_number<double>(), 0);
    EXPECT_GT(data.at("sentBitsPerSecond").to_number<double>(), 0);
    // The server saw the test whole: its own report names its side.
    EXPECT_TRUE(server_->waitForLog(c.reverse ? "sender" : "receiver", scaled(5s)))
        << server_->log();
  }
  const std::string out = agent_->out();
  // The match stops after "ok: " because the measured figures that follow differ from run to run.
  EXPECT_NE(out.find("网络测试: [/iperf3], 目标: [127.0.0.1], 地址: [127.0.0.1], 结果: [ok: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("网络测试: [/iperf3], 目标: [::1], 地址: [::1], 结果: [ok: "),
            std::string::npos)
      << out;
}

TEST_F(Iperf3On, RefusesWithAClearMessageAndA4xx) {
  // Picked for having no listener; the connection attempt further down must be refused.
  const int closed = freePort();
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Each query goes through target(), so key and port are valid and one thing alone is wrong. Bad
  // parameters give 400, a well-formed host outside the allowed list 403. The last body needs the
  // R"x( delimiter because it contains )" itself, which would end a plain raw string early.
  const Case cases[] = {
      {"host=127.0.0.1&seconds=0", 400, R"({"data":"seconds must be 1 to 30","success":false})"},
      {"host=127.0.0.1&seconds=31", 400, R"({"data":"seconds must be 1 to 30","success":false})"},
      {"host=127.0.0.1&seconds=abc", 400, R"({"data":"seconds must be 1 to 30","success":false})"},
      {"host=127.0.0.1&reverse=yes", 400, R"({"data":"reverse must be 0 or 1","success":false})"},
      {"host=", 400, R"({"data":"no host given","success":false})"},
      {"host=192.0.2.1", 403,
       R"x({"data":"192.0.2.1 is outside the allowed targets (network_tests.targets)","success":false})x"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = get(port_, target("/iperf3", c.query));
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
  // Written out in full, because target() would put the server's valid port into the query as
  // well.
  HttpAnswer badPort = get(port_, "/iperf3?key=k&host=127.0.0.1&port=70000");
  EXPECT_EQ(badPort.status, 400);
  EXPECT_EQ(badPort.body, R"({"data":"port must be 1 to 65535","success":false})");
  // A port nobody listens on: refused at once.
  const auto start = Clock::now();
  HttpAnswer refused = get(port_, "/iperf3?key=k&host=127.0.0.1&port=" + std::to_string(closed));
  // Unscaled, 3 s is shorter than the agent's 5 s wait for a greeting, so an answer within it
  // comes from the failed connect and not from that wait running out.
  EXPECT_LT(Clock::now() - start, scaled(3s));
  // The request itself was valid and its target allowed; the connection failed. Hence 422 and not
  // the 400 or 403 of the cases above.
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"({"data":"iperf3 server 127.0.0.1:)" + std::to_string(closed) +
                              R"(: connect: connection refused","success":false})");
  // Each refusal has its line for the operator.
  EXPECT_TRUE(
      waitForOut("网络测试: [/iperf3], 目标: [192.0.2.1], 地址: [192.0.2.1], 结果: [192.0.2.1 "
                 "is outside the allowed targets (network_tests.targets)]",
                 scaled(2s)))
      << agent_->outNow();
}

// A server that accepts and then says nothing: the answer still comes,
// after the agent's wait for the server's first word.
TEST_F(Iperf3On, AServerThatNeverAnswersIsGivenUp) {
  // The socket is bound and listening but accept() is not called. The kernel completes the
  // handshake from the backlog, so the agent's connect succeeds and it goes on to wait for a
  // greeting.
  const int silentPort = freePort();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(silentPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel accepts; nobody reads
  const auto start = Clock::now();
  HttpAnswer answer = get(port_, "/iperf3?key=k&host=127.0.0.1&port=" + std::to_string(silentPort));
  const auto took = Clock::now() - start;
  ::close(listener);
  // 502 where the refused connect gave 422: here the connection stood, but the server behind it
  // did not answer.
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, R"({"data":"iperf3 server 127.0.0.1:)" + std::to_string(silentPort) +
                             R"(: greeting: no answer within 5 s","success":false})");
  // The lower bound is not scaled, since a slow machine can only lengthen the agent's fixed wait.
  // The upper bound is scaled for the same reason.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, scaled(10s));
}

// One test at a time; the agent meanwhile answers everything else, status
// requests included, while the test runs.
TEST_F(Iperf3On, OneTestAtATimeAndStatusAnswersMeanwhile) {
  // Runs on its own thread while this one sends the other requests. The future's destructor waits
  // for that thread, so even a failed ASSERT below leaves no request running against a destroyed
  // fixture. The 8 s must outlast the three requests made meanwhile.
  auto running = std::async(std::launch::async, [this] {
    return get(port_, target("/iperf3", "host=127.0.0.1&seconds=8"));
  });
  // The first test holds the slot from before it connects to the server.
  ASSERT_TRUE(server_->waitForLog("Accepted connection", scaled(5s))) << server_->log();
  // Sent after the server has logged the connection. Any earlier, the short test below could win
  // the slot and the long one be refused.
  HttpAnswer status = get(port_, "/stat?key=k");
  EXPECT_EQ(status.status, 200);
  // A wait of zero just polls. If the long test is still unfinished, the status answer came while
  // it ran and not after it.
  EXPECT_NE(running.wait_for(0s), std::future_status::ready) << "/stat came after the test";
  HttpAnswer second = get(port_, target("/iperf3", "host=127.0.0.1&seconds=1"));
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body,
            R"({"data":"a throughput test is running: one at a time","success":false})");
  // The WebSocket route shares the slot with /iperf3. Its refusal comes before the upgrade, so the
  // client sees a plain 429 and no 101.
  json::value secondWs = webSocket(target("/iperf3ws", "host=127.0.0.1&seconds=1"));
  EXPECT_EQ(secondWs.at("status"), 429) << secondWs;
  // The refused requests must not have disturbed the test that holds the slot.
  HttpAnswer first = running.get();
  EXPECT_EQ(first.status, 200) << first.body;
}

// The iperf3 server runs another client's test: busy, said at once.
TEST_F(Iperf3On, AServerBusyWithAnotherClientIsAConflict) {
  // This client goes straight to the server and not through the agent, so the agent's own slot is
  // free. The refusal therefore has to come from the server, which is why 409 is expected and not
  // 429.
  auto other = std::async(std::launch::async, [this] {
    return shell("iperf3 -c 127.0.0.1 -t 4 -p " + std::to_string(server_->port()));
  });
  ASSERT_TRUE(server_->waitForLog("Accepted connection", scaled(5s))) << server_->log();
  HttpAnswer answer = get(port_, target("/iperf3", "host=127.0.0.1"));
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, R"({"data":"iperf3 server 127.0.0.1:)" + std::to_string(server_->port()) +
                             R"(: busy running another test","success":false})");
  // The other client's test must run to its end, unharmed by the agent's attempt.
  EXPECT_EQ(other.get().status, 0);
}

TEST_F(Iperf3On, WebSocketSendsEachSecondThenTheSummaryThenClosesNormally) {
  json::value report = webSocket(target("/iperf3ws", "host=127.0.0.1&seconds=3"));
  ASSERT_EQ(report.at("status"), 101) << report;
  const json::array& messages = report.at("messages").as_array();
  // Three one-second intervals and the summary make four messages.
  ASSERT_EQ(messages.size(), 4u) << report;
  // Holds the previous interval's end. Each start must equal it exactly, so the intervals begin at
  // 0 and leave neither gap nor overlap.
  double end = 0;
  for (size_t i = 0; i < 3; ++i) {
    const json::object& interval = messages[i].as_object();
    std::vector<std::string> keys;
    for (const auto& member : interval) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"start", "end", "bytes", "bitsPerSecond"}));
    EXPECT_EQ(interval.at("start").to_number<double>(), end);
    end = interval.at("end").to_number<double>();
    // The tolerance is half a second, stretched by the machine's scale. With scaled(1s) counting
    // 1000 it is 0.5, so the second interval (i = 1) must end between 1.5 and 2.5.
    EXPECT_NEAR(end, i + 1.0, 0.5 * scaled(1s).count() / 1000.0);
    EXPECT_GT(interval.at("bytes").to_number<double>(), 0);
  }
  const json::object& summary = messages[3].as_object();
  EXPECT_EQ(summary.at("success"), true);
  EXPECT_EQ(summary.at("data").at("seconds"), 3);
  EXPECT_EQ(summary.at("data").at("reverse"), false);
  EXPECT_GT(summary.at("data").at("receivedBytes").to_number<double>(), 0);
  // 1000 is the WebSocket code for a normal closure, and the agent must be the side that sends it
  // first.
  EXPECT_EQ(report.at("close"), 1000);
  EXPECT_EQ(report.at("closedBy"), "server");
  EXPECT_TRUE(waitForOut("网络测试: [/iperf3ws], 目标: [127.0.0.1], 地址: [127.0.0.1], 结果: [ok: ",
                         scaled(2s)))
      << agent_->outNow();
}

TEST_F(Iperf3On, WebSocketWithoutTheUpgradeOrWithARefusalIsPlainHttp) {
  HttpAnswer plain = get(port_, target("/iperf3ws", "host=127.0.0.1"));
  // 426 is Upgrade Required, and HTTP has such an answer name the wanted protocol in its Upgrade
  // header.
  EXPECT_EQ(plain.status, 426);
  EXPECT_EQ(plain.header("upgrade"), "websocket");
  EXPECT_EQ(
      plain.body,
      R"x({"data":"/iperf3ws is a WebSocket: ask for the upgrade (ws:// or wss://)","success":false})x");
  // Parameters are checked before the handshake, so the client gets a readable HTTP body and not a
  // WebSocket that closes at once.
  json::value refused = webSocket(target("/iperf3ws", "host=127.0.0.1&seconds=99"));
  EXPECT_EQ(refused.at("status"), 400) << refused;
  EXPECT_EQ(refused.at("body"), R"({"data":"seconds must be 1 to 30","success":false})");
  // Bypasses target(), which would add the right key.
  json::value wrongKey = webSocket("/iperf3ws?key=wrong&host=127.0.0.1");
  EXPECT_EQ(wrongKey.at("status"), 500) << wrongKey;
  EXPECT_EQ(wrongKey.at("body"), R"({"data":"Api key Incorrect","success":false})");
}

// A client that leaves mid-test, with a close frame or without a word:
// the server sees the test end early, and the operator's line says why.
TEST_F(Iperf3On, AWebSocketClientThatGoesAwayStopsTheTest) {
  // Counts the tests ended so far. The server's log keeps growing over both rounds, so the waits
  // ask for the next occurrence: in round two a second termination line, as the first round's
  // would otherwise satisfy them.
  int stopped = 0;
  for (const char* how : {"--drop 1", "--leave 1"}) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(server_->waitUntilListening(scaled(10s), stopped + 1)) << server_->log();
    const auto start = Clock::now();
    json::value report = webSocket(target("/iperf3ws", "host=127.0.0.1&seconds=20"), how);
    ASSERT_EQ(report.at("status"), 101) << report;
    // The client goes after one interval, so no second interval and no summary may have reached
    // it.
    EXPECT_EQ(report.at("messages").as_array().size(), 1u) << report;
    ++stopped;
    EXPECT_TRUE(server_->waitForLog("the client has terminated", scaled(5s), stopped))
        << server_->log();
    // The test was asked to run 20 s. Ending within 10 s, before scaling, shows that it was cut
    // short.
    EXPECT_LT(Clock::now() - start, scaled(10s)) << "the test ran on";
  }
  EXPECT_TRUE(waitForOut("结果: [stopped: the client went away]", scaled(2s))) << agent_->outNow();
  // The slot is free again: the next test runs.
  ASSERT_TRUE(server_->waitUntilListening(scaled(10s), stopped + 1)) << server_->log();
  // A 200 shows both sides recovered: a slot still held would give 429, a server still busy 409.
  HttpAnswer next = get(port_, target("/iperf3", "host=127.0.0.1&seconds=1"));
  EXPECT_EQ(next.status, 200) << next.body;
}

TEST_F(Iperf3On, AnHttpClientThatGoesAwayStopsTheTest) {
  // A raw connection, because get() would wait for the answer, and this client has to leave before
  // there is one.
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send("GET " + target("/iperf3", "host=127.0.0.1&seconds=20") +
                              " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(server_->waitForLog("Accepted connection", scaled(5s))) << server_->log();
  // Dropped after the server has logged the connection, so there is a running test to stop.
  // Nothing has been answered yet, so the agent has to notice the loss while it waits on the test.
  connection.reset();
  EXPECT_TRUE(server_->waitForLog("the client has terminated", scaled(5s))) << server_->log();
  EXPECT_TRUE(waitForOut("结果: [stopped: the client went away]", scaled(2s)))
      << agent_->outNow() << agent_->err();
}

// wss:// with the port's TLS: the same conversation.
TEST_F(Iperf3On, WebSocketOverTls) {
  // The certificate is self-signed, so the same file serves as the client's CA below. Its
  // alternative names cover both localhost and the loopback address, and -nodes leaves the key
  // without a passphrase, which nobody could type in here.
  const std::string made =
      shell("cd " + quoted(files_.root()) +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            " -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost"
            " -addext subjectAltName=DNS:localhost,IP:127.0.0.1")
          .out;
  // Checks for the file and shows openssl's output if it is absent.
  ASSERT_TRUE(std::filesystem::exists(files_.path("cert.pem"))) << made;
  // The agent from SetUp() still holds port_. start() launches the new agent before it lets go of
  // the old one, so without this reset both would want the same port.
  agent_.reset();
  start(config() + "tls:\n  cert_file: " + files_.path("cert.pem") +
        "\n  key_file: " + files_.path("key.pem") + "\n");
  json::value report = webSocket(target("/iperf3ws", "host=127.0.0.1&seconds=2&reverse=1"),
                                 "--ca " + quoted(files_.path("cert.pem")));
  ASSERT_EQ(report.at("status"), 101) << report;
  const json::array& messages = report.at("messages").as_array();
  // Two intervals and the summary, which is therefore at index 2.
  ASSERT_EQ(messages.size(), 3u) << report;
  EXPECT_EQ(messages[2].at("success"), true);
  EXPECT_EQ(messages[2].at("data").at("reverse"), true);
  EXPECT_EQ(report.at("close"), 1000);
}

}  // namespace
}  // namespace blackbox
