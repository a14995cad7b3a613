// The agent as a client sees it: startup lines, routing, redirects, 404,
// the envelope and the status frame.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "agent.hpp"
#include "fixture_host.hpp"
#include "raw_client.hpp"
#include "unit/support/skip.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class RunningAgent : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extraArgs = {}, bool ticking = true) {
    if (ticking) host_.startTicking();
    port_ = freePort();
    std::vector<std::string> args = {"-port", std::to_string(port_)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    agent_ = std::make_unique<Agent>(args, host_.env());
    ASSERT_TRUE(agent_->waitUntilListening(port_)) << agent_->err();
  }

  FixtureHost host_;
  int port_ = 0;
  std::unique_ptr<Agent> agent_;
};

TEST_F(RunningAgent, PrintsStartupLinesWithTheKeyMasked) {
  start({"-key", "s3cret"});
  EXPECT_EQ(agent_->out(), "Api port: " + std::to_string(port_) + "\nApi key: ***\n");
}

TEST_F(RunningAgent, EmptyKeyPrintsNothingAfterTheLabel) {
  start();
  EXPECT_EQ(agent_->out(), "Api port: " + std::to_string(port_) + "\nApi key: \n");
}

TEST_F(RunningAgent, UnknownPathsMethodsAndCaseAnswer404) {
  start();
  for (const char* target : {"/", "/STAT", "/nothing"}) {
    HttpAnswer answer = get(port_, target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.body, "404 page not found") << target;
    EXPECT_EQ(answer.header("content-type"), "text/plain") << target;
  }
  for (const char* method : {"POST", "HEAD", "OPTIONS"}) {
    HttpAnswer answer = sendRaw(port_, std::string(method) +
                                           " /stat HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                           "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.status, 404) << method;
  }
}

TEST_F(RunningAgent, TrailingSlashRedirectsWithQueryAndForwardedPrefix) {
  start();
  HttpAnswer plain = get(port_, "/stat/?key=a&b=c");
  EXPECT_EQ(plain.status, 301);
  EXPECT_EQ(plain.header("location"), "/stat?key=a&b=c");
  EXPECT_EQ(plain.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(plain.body, "<a href=\"/stat?key=a&amp;b=c\">Moved Permanently</a>.\n\n");
  // No key check runs for a redirect.
  EXPECT_EQ(agent_->out().find("密钥"), std::string::npos);

  HttpAnswer prefixed = get(port_, "/mtr/", {"X-Forwarded-Prefix: /api"});
  EXPECT_EQ(prefixed.status, 301);
  EXPECT_EQ(prefixed.header("location"), "/api/mtr");
}

TEST_F(RunningAgent, StatusAnswerIsTheEnvelopeAroundADocument) {
  start();
  auto started = std::chrono::steady_clock::now();
  HttpAnswer answer = get(port_, "/stat");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.status, 200) << answer.body << agent_->err();
  EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.body.rfind("{\"data\":{", 0), 0u) << answer.body;
  EXPECT_NE(answer.body.find("\"walled\":false"), std::string::npos);
  EXPECT_TRUE(endsWith(answer.body, "},\"success\":true}")) << answer.body;
  EXPECT_GE(took, 500ms);
}

TEST_F(RunningAgent, CollectionFailureIsA500WithThePrefixedError) {
  host_.tree().write("proc/net/dev", "h1\nh2\n  eth0: 1 x 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  start();
  HttpAnswer answer = get(port_, "/walled");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body.rfind("{\"data\":\"获取系统状态失败: ", 0), 0u) << answer.body;
  EXPECT_TRUE(endsWith(answer.body, "\",\"success\":false}")) << answer.body;
}

TEST_F(RunningAgent, NonFiniteDocumentIsRecoveredAsEmpty500) {
  // CPU counters that do not move give 0/0 busy fractions.
  start({}, false);
  HttpAnswer answer = get(port_, "/stat");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
  std::string err = agent_->err();
  EXPECT_NE(err.find("[Recovery] "), std::string::npos) << err;
  EXPECT_NE(err.find(" panic recovered:\njson: unsupported value: NaN\n"), std::string::npos)
      << err;
  // The server keeps serving.
  EXPECT_EQ(get(port_, "/mtr").status, 200);
}

// Waits until a reader closes the file `name` in the directory watched
// (IN_CLOSE_NOWRITE), or the limit passes.
void waitForClose(int watch, const std::string& name, std::chrono::milliseconds limit) {
  alignas(inotify_event) char events[4096];
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    ssize_t got = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && name == event->name) return;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

TEST_F(RunningAgent, CounterThatWentBackIsARateInPlainShortestDigits) {
  start();
  auto netDev = [](const std::string& rxBytes) {
    return "h1\nh2\n  eth0: " + rxBytes + " 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n";
  };
  host_.tree().write("proc/net/dev", netDev("6000"));
  // The counters go back once the agent has read its first sample (it closes
  // the file), so the second sample, half a second later, sees them so
  // however late either side gets its turn on a busy machine.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, (host_.tree().root() + "/proc/net").c_str(),
                                IN_CLOSE_NOWRITE),
            0);
  std::thread wrap([&] {
    // The second sample sees 1000 bytes fewer, so the unsigned difference
    // wraps to just under 2^64, a rate of 2^65 per second.
    waitForClose(watch, "dev", scaled(10s));
    host_.tree().write("proc/net/dev.next", netDev("5000"));
    std::rename((host_.tree().root() + "/proc/net/dev.next").c_str(),
                (host_.tree().root() + "/proc/net/dev").c_str());
  });
  HttpAnswer answer = get(port_, "/stat");
  wrap.join();
  ::close(watch);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("\"delta\":{\"in\":36893488147419103000,\"out\":0}"),
            std::string::npos)
      << answer.body;
}

TEST_F(RunningAgent, OverlappingStatusRequestsRunSideBySide) {
  start();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get(port_, "/stat").status, 200);
  const auto single = std::chrono::steady_clock::now() - started;
  started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::vector<int> statuses(8);
  for (size_t i = 0; i < statuses.size(); ++i) {
    clients.emplace_back([&, i] { statuses[i] = get(port_, "/stat").status; });
  }
  for (auto& client : clients) client.join();
  auto took = std::chrono::steady_clock::now() - started;
  for (int status : statuses) EXPECT_EQ(status, 200);
  // Not eight windows one after the other: at most half of eight single
  // requests in a row. Measured against one request on the same machine, so
  // that a loaded machine or an emulator slows both sides alike.
  EXPECT_LT(took, 4 * single) << "one alone: " << single.count() << " ns";
}

TEST_F(RunningAgent, PipelinedRequestsAreAnsweredInOrder) {
  start();
  std::string text = exchange(port_,
                              "GET /stat HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /mtr?count=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /iperf3?port=7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string rest;
  HttpAnswer first = parseAnswer(text, &rest);
  HttpAnswer second = parseAnswer(rest, &rest);
  HttpAnswer third = parseAnswer(rest, &rest);
  EXPECT_NE(first.body.find("\"walled\":false"), std::string::npos) << first.body;
  EXPECT_NE(second.body.find("\"count\":1"), std::string::npos) << second.body;
  EXPECT_NE(third.body.find("\"port\":7"), std::string::npos) << third.body;
  EXPECT_EQ(rest, "");
}

// Exit statuses after the startup lines: a port that is taken or not
// permitted may be free later (1, the unit restarts); a port outside
// 0..65535 never will be (2, the unit stops).
TEST(Startup, PortTakenExitsOne) {
  int port = freePort();
  Agent holder({"-port", std::to_string(port)});
  ASSERT_TRUE(holder.waitUntilListening(port));
  Finished second = runToExit({"-port", std::to_string(port)});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "Api port: " + std::to_string(port) + "\nApi key: \n");
  EXPECT_EQ(second.err, "listen tcp :" + std::to_string(port) + ": address already in use\n");
}

// A port below 1024 that nothing listens on here, or 0 when there is none.
int unusedPrivilegedPort() {
  for (int port = 1023; port > 0; --port) {
    if (!RawConnection(port).ok()) return port;
  }
  return 0;
}

int unprivilegedPortStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int start = 1024;
  in >> start;
  return start;
}

TEST(Startup, PortNotPermittedExitsOne) {
  int port = unusedPrivilegedPort();
  if (port == 0 || port >= unprivilegedPortStart()) {
    BV_SKIP("no port below 1024 is free or privileged here");
  }
  // As root, the agent is run without the capability to bind such a port.
  std::vector<std::string> launcher;
  if (::geteuid() == 0) {
    const std::string setpriv = "/usr/bin/setpriv";
    if (::access(setpriv.c_str(), X_OK) != 0) BV_SKIP("setpriv is missing");
    launcher = {setpriv, "--inh-caps=-net_bind_service", "--bounding-set=-net_bind_service"};
  }
  Finished run = runToExit({"-port", std::to_string(port)}, {}, launcher);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Api port: " + std::to_string(port) + "\nApi key: \n");
  EXPECT_EQ(run.err, "listen tcp :" + std::to_string(port) + ": permission denied\n");
}

TEST(Startup, PortOutsideTheRangeExitsTwoAfterTheStartupLines) {
  struct Case {
    std::vector<std::string> args;
    std::string file;  // configuration file text, when not empty
    std::string port;
  };
  const Case cases[] = {
      {{"-port", "70000"}, "", "70000"},
      {{"-port=-1"}, "", "-1"},
      {{"-port", "65536"}, "", "65536"},
      // The file's value overrides a valid option.
      {{"-port", "9000"}, "port: 70000\n", "70000"},
      {{}, "port: 0x10000\n", "65536"},
      {{}, "port: 99999.9\n", "99999"},
  };
  for (const Case& c : cases) {
    TempTree files;
    std::vector<std::string> args = c.args;
    if (!c.file.empty()) {
      files.write("conf.yaml", c.file);
      args.insert(args.end(), {"-c", files.path("conf.yaml")});
    }
    Finished run = runToExit(args);
    SCOPED_TRACE(c.port);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "Api port: " + c.port + "\nApi key: \n");
    EXPECT_EQ(run.err, "listen tcp :" + c.port + ": invalid port\n");
  }
}

}  // namespace
}  // namespace blackbox
