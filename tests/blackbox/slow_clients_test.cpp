// Clients that are slow or idle: the head deadline, the idle limit, the
// cap on connections, and what those limits must leave alone (a request
// being handled, an answer being read slowly, a steady poller). Run against
// the build of the agent whose limits come from the environment, set to
// fractions of a second.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "fixture_host.hpp"
#include "raw_client.hpp"
#include "unit/support/processes.hpp"
#include "unit/support/skip.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kPoll = "GET /mtr?count=1 HTTP/1.1\r\nHost: x\r\n\r\n";

using bv::testsupport::socketsOf;  // the listening one included

struct Limits {
  milliseconds head;
  milliseconds idle;
  int maxConnections = 4096;
};

class SlowClients : public ::testing::Test {
 protected:
  void start(const Limits& limits) {
    host_.startTicking();
    host_.tree().write("etc/lsb-release", "DISTRIB_ID=Debian\nDISTRIB_RELEASE=12\n");
    std::vector<std::string> env = host_.env();
    env.push_back("BRISVANE_TEST_HEAD_DEADLINE_MS=" + std::to_string(limits.head.count()));
    env.push_back("BRISVANE_TEST_IDLE_LIMIT_MS=" + std::to_string(limits.idle.count()));
    env.push_back("BRISVANE_TEST_MAX_CONNECTIONS=" + std::to_string(limits.maxConnections));
    port_ = freePort();
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"-port", std::to_string(port_)}, env,
                                     std::vector<std::string>{}, kShortLimitsAgent);
    ASSERT_TRUE(agent_->waitUntilListening(port_)) << agent_->err();
    // waitUntilListening's probe connections go away at once; let them.
    waitForDescriptors([](int n) { return n < 20; });
  }

  // How long the agent takes to close a connection after `since`, or
  // nothing if it is still open after `limit`.
  static std::optional<milliseconds> closedAfter(RawConnection& connection, Clock::time_point since,
                                                 milliseconds limit, std::string* received = nullptr) {
    auto seen = connection.readUntilClosed(limit - std::chrono::duration_cast<milliseconds>(
                                                          Clock::now() - since));
    if (received != nullptr) *received = seen.text;
    if (!seen.closed) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since);
  }

  template <class Holds>
  int waitForDescriptors(Holds holds) {
    int now = figuresOf(agent_->pid()).descriptors;
    for (auto until = Clock::now() + 10s; !holds(now) && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
      now = figuresOf(agent_->pid()).descriptors;
    }
    return now;
  }

  // Sockets the agent holds (its listening one included) once `holds`
  // holds for them, or after 30 s (stretched under emulation).
  template <class Holds>
  int waitForSockets(Holds holds) {
    int now = socketsOf(agent_->pid());
    for (auto until = Clock::now() + scaled(30s); !holds(now) && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
      now = socketsOf(agent_->pid());
    }
    return now;
  }

  FixtureHost host_;
  int port_ = 0;
  std::unique_ptr<Agent> agent_;
};

// The whole answer to one request, read from a connection kept open.
HttpAnswer oneAnswer(RawConnection& connection, std::string* rest = nullptr) {
  auto seen = connection.readUntil(5s, [](const std::string& text) {
    HttpAnswer answer = parseAnswer(text);
    size_t length = static_cast<size_t>(std::atoll(answer.header("content-length").c_str()));
    return answer.status != 0 && text.size() >= text.find("\r\n\r\n") + 4 + length;
  });
  return parseAnswer(seen.text, rest);
}

TEST_F(SlowClients, HeadsNotCompleteByTheDeadlineAreClosedUnanswered) {
  start({500ms, 10s});
  struct Case {
    const char* name;
    std::string sent;
    milliseconds drip;  // between single bytes of `sent`; zero: all at once
  };
  const Case cases[] = {
      {"nothing sent", "", 0ms},
      {"half a head", "GET /stat HTTP/1.1\r\nHost: x\r\n", 0ms},
      // Bytes keep coming, but the head is never done: the deadline is for
      // the whole head, not for the gap between bytes.
      {"a byte every 50 ms", "GET /stat HTTP/1.1\r\nX-Drip: " + std::string(100, 'a'), 50ms},
  };
  for (const auto& [name, sent, drip] : cases) {
    // Before connecting: the deadline runs from the agent's accept, which
    // the end of connect() may come after.
    const auto since = Clock::now();
    RawConnection connection(port_);
    ASSERT_TRUE(connection.ok()) << name;
    if (drip == 0ms) {
      connection.send(sent);
    } else {
      for (char byte : sent) {
        if (!connection.send(std::string(1, byte))) break;
        std::this_thread::sleep_for(drip);
      }
    }
    std::string received;
    auto closed = closedAfter(connection, since, scaled(5s), &received);
    ASSERT_TRUE(closed.has_value()) << name << ": still open";
    EXPECT_GE(*closed, 500ms) << name;
    EXPECT_LT(*closed, 500ms + scaled(2s)) << name;
    EXPECT_EQ(received, "") << name;
  }
  EXPECT_EQ(get(port_, "/mtr").status, 200);
}

TEST_F(SlowClients, SlowHeadsCompleteWithinTheDeadlineAreServed) {
  start({3s, 10s});
  RawConnection connection(port_);
  // Eight pieces 150 ms apart: over a second for the whole head.
  const std::string head = "GET /mtr?count=7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (size_t at = 0; at < head.size(); at += head.size() / 8 + 1) {
    ASSERT_TRUE(connection.send(head.substr(at, head.size() / 8 + 1)));
    std::this_thread::sleep_for(150ms);
  }
  HttpAnswer answer = parseAnswer(connection.readUntilClosed(5s).text);
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("\"count\":7,"), std::string::npos) << answer.body;
}

TEST_F(SlowClients, StatusRequestHandledLongerThanTheHeadDeadlineIsAnsweredInFull) {
  // The sampling window alone is 500 ms.
  start({200ms, 10s});
  RawConnection connection(port_);
  for (int round = 0; round < 2; ++round) {  // and the connection serves on
    auto since = Clock::now();
    ASSERT_TRUE(connection.send("GET /stat HTTP/1.1\r\nHost: x\r\n\r\n"));
    HttpAnswer answer = oneAnswer(connection);
    EXPECT_GE(Clock::now() - since, 450ms);
    ASSERT_EQ(answer.status, 200) << round << ": " << answer.body;
    EXPECT_EQ(answer.body.size(),
              static_cast<size_t>(std::atoll(answer.header("content-length").c_str())));
    EXPECT_EQ(answer.body.substr(answer.body.size() - 15), "\"success\":true}");
  }
}

TEST_F(SlowClients, IdleKeepAliveConnectionIsClosedAfterTheIdleLimit) {
  // The idle limit, not the shorter head deadline, governs the wait.
  start({300ms, 1500ms});
  RawConnection connection(port_);
  // Before the request: the idle time runs from the end of the answer,
  // which this side may read much later.
  const auto since = Clock::now();
  ASSERT_TRUE(connection.send(kPoll));
  ASSERT_EQ(oneAnswer(connection).status, 200);
  auto closed = closedAfter(connection, since, 1500ms + scaled(5s));
  ASSERT_TRUE(closed.has_value()) << "still open";
  EXPECT_GE(*closed, 1500ms);
  EXPECT_LT(*closed, 1500ms + scaled(2s));
}

TEST_F(SlowClients, PollerAskingMoreOftenThanTheIdleLimitKeepsItsConnection) {
  // The idle limit is four times the gap between polls, so that a busy
  // machine's late turn of either side does not look like an idle client;
  // both stretch under emulation.
  const milliseconds gap = scaled(400ms);
  start({300ms, 4 * gap});
  RawConnection connection(port_);
  // Twelve polls: three idle limits.
  for (int poll = 0; poll < 12; ++poll) {
    ASSERT_TRUE(connection.send(kPoll)) << poll;
    std::string rest;
    ASSERT_EQ(oneAnswer(connection, &rest).status, 200) << poll;
    EXPECT_EQ(rest, "");
    auto closed = closedAfter(connection, Clock::now(), gap);
    ASSERT_FALSE(closed.has_value()) << "closed after poll " << poll;
  }
}

// A connection whose receive buffer holds little, so that the agent's
// writes wait for the test to read.
int narrowConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int bytes = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int answersIn(const std::string& text) {
  int answers = 0;
  for (size_t at = text.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = text.find("HTTP/1.1 200 OK", at + 1)) {
    ++answers;
  }
  return answers;
}

// Sends `count` pipelined polls with an 8,000-byte host, each answered
// with that host echoed (from a thread of its own, as the agent reads them
// only as it answers), calls `pause` without reading, then reads until the
// agent closes or 10 s (stretched under emulation) pass; what arrived.
std::string pipelineReadAfterAPause(int port, int count, const std::function<void()>& pause) {
  int fd = narrowConnection(port);
  if (fd < 0) return "";
  const std::string poll =
      "GET /mtr?host=" + std::string(8000, 'h') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // The first head at once, as the head deadline runs from the accept; the
  // rest waits in the agent's buffers or ours, complete, as it reads.
  if (::send(fd, poll.data(), poll.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(poll.size())) {
    ::close(fd);
    return "";
  }
  std::string requests;
  for (int i = 1; i < count; ++i) requests += poll;
  std::thread sender([fd, &requests] {
    for (size_t sent = 0; sent < requests.size();) {
      ssize_t put = ::send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return;
      sent += static_cast<size_t>(put);
    }
  });
  pause();
  std::string received;
  char buffer[4096];
  timeval wait{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (auto until = Clock::now() + scaled(10s); Clock::now() < until;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) received.append(buffer, static_cast<size_t>(got));
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (got < 0 && answersIn(received) >= count) break;  // all here, the connection idle
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return received;
}

TEST_F(SlowClients, ReaderThatPausesIsNotCutOffOneThatStopsIs) {
  // More answers than the socket buffers hold (4 MiB at most for the
  // agent's side on Linux): the agent's write waits.
  // A head deadline a loaded machine's scheduling cannot miss on the first
  // head (200 ms did, beside two busy loops).
  start({500ms, scaled(4s)});
  constexpr int kPolls = 1000;  // about 8 MiB of answers
  // A pause of several head deadlines, well inside the idle limit: every
  // answer still comes.
  auto briefly = [] { std::this_thread::sleep_for(1500ms); };
  EXPECT_EQ(answersIn(pipelineReadAfterAPause(port_, kPolls, briefly)), kPolls);
  // A reader that stops: the agent fills the buffers (which takes a while,
  // longer on a busy machine or under emulation), then after the idle limit
  // gives the reader up and closes its socket, which is waited for.
  waitForSockets([](int n) { return n == 1; });  // the first reader's connection has gone
  auto untilGivenUp = [this] {
    waitForSockets([](int n) { return n == 2; });  // accepted
    waitForSockets([](int n) { return n == 1; });  // and closed
  };
  std::string stalled = pipelineReadAfterAPause(port_, kPolls, untilGivenUp);
  EXPECT_LT(answersIn(stalled), kPolls);
  EXPECT_EQ(get(port_, "/mtr").status, 200);
}

TEST_F(SlowClients, ConnectionsPastTheCapAreClosedAtOnceTheOthersServeOn) {
  // Every wait is stretched under emulation: unstretched, the held heads
  // outlived their own deadline there before the test reached its end.
  start({scaled(10s), scaled(10s), 20});
  // The probes of waitUntilListening that the agent has accepted have gone.
  for (auto until = Clock::now() + scaled(5s);
       socketsOf(agent_->pid()) > 1 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(socketsOf(agent_->pid()), 1);
  // Counted in sockets, not descriptors: the agent opens some of its other
  // descriptors only after its first connections, later on a busy machine.
  // On a busy machine the agent may also accept a probe only now that it
  // has gone, and so hold its seat a moment longer: a connection turned
  // away meanwhile is opened again, until the agent holds all twenty, twice
  // in a row (a connection about to be turned away is counted a moment).
  std::vector<std::unique_ptr<RawConnection>> held(20);
  auto holdHead = [&](int i) {
    held[i] = std::make_unique<RawConnection>(port_);
    held[i]->send("GET /mtr?count=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n");
  };
  for (int i = 0; i < 20; ++i) holdHead(i);
  for (auto [until, clean] = std::pair(Clock::now() + scaled(20s), 0); clean < 2;) {
    ASSERT_LT(Clock::now(), until) << "the agent never held 20 connections";
    bool reopened = false;
    for (int i = 0; i < 20; ++i) {
      if (!held[i]->readUntilClosed(1ms).closed) continue;
      holdHead(i);
      reopened = true;
    }
    clean = !reopened && socketsOf(agent_->pid()) == 21 ? clean + 1 : 0;
  }

  RawConnection extra(port_);
  auto closed = closedAfter(extra, Clock::now(), scaled(3s));
  ASSERT_TRUE(closed.has_value()) << "the 21st connection is still open";
  EXPECT_LT(*closed, scaled(1s));

  // The held ones finish their heads and are answered.
  for (int i : {0, 19}) {
    ASSERT_TRUE(held[i]->send("\r\n"));
    HttpAnswer answer = oneAnswer(*held[i]);
    EXPECT_EQ(answer.status, 200) << i;
    EXPECT_NE(answer.body.find("\"count\":" + std::to_string(i) + ","), std::string::npos);
  }
  // A seat given back is taken again.
  held.pop_back();
  waitForSockets([](int n) { return n < 21; });
  RawConnection next(port_);
  ASSERT_TRUE(next.send(kPoll));
  EXPECT_EQ(oneAnswer(next).status, 200);
}

// Under a small open-file limit (48, soft and hard: the agent cannot raise
// it), idle clients take every seat the cap gives them and are turned away
// beyond it, and a scrape on a connection already open still gets real
// readings: the cap leaves the agent descriptors for its own files.
TEST(DescriptorLimit, AScrapeGetsRealReadingsWhileIdleClientsHoldTheRest) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (::access(prlimit.c_str(), X_OK) != 0) BV_SKIP("prlimit (util-linux) is missing");
  FixtureHost host;
  const int port = freePort();
  TempTree files;
  files.write("agent.yaml", "key: k\nmetrics: true\nport: " + std::to_string(port) + "\n");
  Agent agent({"-c", files.path("agent.yaml")}, host.env(), {prlimit, "--nofile=48", "--"});
  ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();
  const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: x\r\nkey: k\r\n\r\n";
  RawConnection scraper(port);
  ASSERT_TRUE(scraper.send(scrape));
  ASSERT_EQ(oneAnswer(scraper).status, 200);

  constexpr int kIdle = 80;
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawConnection>(port));
  // The cap is 48 less half of it: 24 seats, the scraper's among them.
  // Those past it are closed at once; the rest are held, unanswered.
  constexpr int kHeld = 23;
  std::vector<bool> closed(kIdle, false);
  int turnedAway = 0;
  for (auto until = Clock::now() + scaled(30s); turnedAway < kIdle - kHeld && Clock::now() < until;) {
    for (int i = 0; i < kIdle; ++i) {
      if (!closed[i] && idle[i]->readUntilClosed(1ms).closed) closed[i] = true, ++turnedAway;
    }
  }
  EXPECT_EQ(turnedAway, kIdle - kHeld) << "turned away past a cap of 24";

  ASSERT_TRUE(scraper.send(scrape));
  HttpAnswer answer = oneAnswer(scraper);
  ASSERT_EQ(answer.status, 200);
  for (std::string_view reading : {"cpu", "network", "memory", "host", "root_filesystem",
                                   "filesystems"}) {
    const std::string line = "brisvane_reading_success{reading=\"" + std::string(reading) + "\"} 1\n";
    EXPECT_NE(answer.body.find(line), std::string::npos) << line << answer.body;
  }
  EXPECT_EQ(agent.err().find("too many open files"), std::string::npos) << agent.err();
}

}  // namespace
}  // namespace blackbox
