// Clients that misbehave: malformed and oversized requests, long pipelines,
// crowds of idle and half-open connections, clients that leave mid-request,
// and a long run of mixed requests after which the agent must hold no more
// descriptors, threads, memory or children than before.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "fixture_host.hpp"
#include "raw_client.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.startTicking();
    // The LSB facts from a file, so no lsb_release run adds to the timings.
    host_.tree().write("etc/lsb-release", "DISTRIB_ID=Debian\nDISTRIB_RELEASE=12\n");
    port_ = freePort();
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"-port", std::to_string(port_)},
                                     host_.env());
    ASSERT_TRUE(agent_->waitUntilListening(port_)) << agent_->err();
  }

  // One raw exchange: what came back and whether the agent closed.
  RawConnection::Received talk(const std::string& bytes, std::chrono::milliseconds limit = 5s) {
    RawConnection connection(port_);
    EXPECT_TRUE(connection.ok());
    connection.send(bytes);
    return connection.readUntilClosed(limit);
  }

  // Descriptors and threads settle once the last connections are gone.
  ProcessFigures settledFigures(const ProcessFigures& target) {
    ProcessFigures now = figuresOf(agent_->pid());
    for (auto until = Clock::now() + scaled(3s); Clock::now() < until;
         now = figuresOf(agent_->pid())) {
      if (now.descriptors <= target.descriptors && now.threads <= target.threads) break;
      std::this_thread::sleep_for(20ms);
    }
    return now;
  }

  FixtureHost host_;
  int port_ = 0;
  std::unique_ptr<Agent> agent_;
};

TEST_F(HostileClients, MalformedHeadsAreAnswered400AndClosed) {
  const std::pair<const char*, std::string> cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n"},
      {"request line without target", "GET\r\n\r\n"},
      {"unknown version", "GET /stat HTTP/9.9\r\nHost: x\r\n\r\n"},
      {"header without colon", "GET /stat HTTP/1.1\r\nHost x\r\n\r\n"},
      {"space before colon", "GET /stat HTTP/1.1\r\nHost : x\r\n\r\n"},
      {"control byte in a value", "GET /stat HTTP/1.1\r\nX: a\x01z\r\n\r\n"},
      {"bad length", "GET /stat HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
      {"two lengths", "GET /stat HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"bad chunk size", "POST /stat HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"malformed escape in the path", "GET /st%zzat HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"binary", std::string("\x00\x01\x02\xff\r\n\r\n", 8)},
  };
  for (const auto& [name, raw] : cases) {
    auto received = talk(raw);
    EXPECT_EQ(parseAnswer(received.text).status, 400) << name << ": " << received.text;
    EXPECT_TRUE(received.closed) << name;
  }
  EXPECT_EQ(get(port_, "/mtr").status, 200);  // still serving
}

TEST_F(HostileClients, OversizedHeadIs431) {
  std::string raw = "GET /stat HTTP/1.1\r\nX-Big: " + std::string(kMiB + 4096, 'a') + "\r\n\r\n";
  auto received = talk(raw);
  EXPECT_EQ(parseAnswer(received.text).status, 431) << received.text.substr(0, 200);
  EXPECT_TRUE(received.closed);
}

TEST_F(HostileClients, HugeBodyIs413) {
  // Announced: refused on the head alone.
  auto announced = talk("POST /stat HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_EQ(parseAnswer(announced.text).status, 413) << announced.text;
  EXPECT_TRUE(announced.closed);

  // Chunked: refused once the chunks pass the limit.
  std::string chunk(64 * 1024, 'b');
  std::string raw = "POST /stat HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) raw += "10000\r\n" + chunk + "\r\n";
  raw += "0\r\n\r\n";
  auto chunked = talk(raw);
  EXPECT_EQ(parseAnswer(chunked.text).status, 413) << chunked.text.substr(0, 200);
  EXPECT_TRUE(chunked.closed);
}

TEST_F(HostileClients, LongPipelineIsAnsweredInOrder) {
  std::string raw;
  std::vector<int> expected;
  for (int i = 0; i < 60; ++i) {
    switch (i % 4) {
      case 0:
        raw += "GET /mtr?count=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        break;
      case 1:
        raw += "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
        break;
      case 2:
        raw += "GET /mtr/ HTTP/1.1\r\nHost: x\r\n\r\n";
        break;
      case 3:
        raw += "HEAD /stat HTTP/1.1\r\nHost: x\r\n\r\n";
        break;
    }
    expected.push_back(i % 4 == 0 ? 200 : i % 4 == 2 ? 301 : 404);
  }
  raw += "GET /iperf3?port=9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto received = talk(raw);
  EXPECT_TRUE(received.closed);
  std::string rest = received.text;
  for (size_t i = 0; i < expected.size(); ++i) {
    bool head = i % 4 == 3;
    HttpAnswer answer = parseAnswer(rest, &rest);
    if (head) {  // a HEAD answer announces a length but carries no body
      rest = answer.body + rest;
      answer.body.clear();
    }
    ASSERT_EQ(answer.status, expected[i]) << "answer " << i;
    if (i % 4 == 0) {
      EXPECT_NE(answer.body.find("\"count\":" + std::to_string(i) + ","), std::string::npos) << i;
    }
  }
  EXPECT_NE(parseAnswer(rest, &rest).body.find("\"port\":9"), std::string::npos);
  EXPECT_EQ(rest, "");
}

// The slowest of three status requests.
std::chrono::nanoseconds slowestStatus(int port) {
  std::chrono::nanoseconds slowest{0};
  for (int round = 0; round < 3; ++round) {
    auto started = Clock::now();
    HttpAnswer answer = get(port, "/stat");
    slowest = std::max<std::chrono::nanoseconds>(slowest, Clock::now() - started);
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  return slowest;
}

TEST_F(HostileClients, ThousandIdleConnectionsDoNotHoldUpStatus) {
  ASSERT_GE(raiseOpenFileLimit(1200), 1200);
  get(port_, "/stat");  // the first collection also probes what is cached afterwards
  const auto alone = slowestStatus(port_);

  std::vector<RawConnection> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(port_);
    ASSERT_TRUE(idle.back().ok()) << i;
    // Half of them stall in the middle of a head, as a slow client would.
    if (i % 2 == 1) idle.back().send("GET /stat HTTP/1.1\r\nHost: x\r\n");
  }
  // Measured once the agent holds them all, not while it still accepts.
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    if (figuresOf(agent_->pid()).descriptors >= 1000) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(figuresOf(agent_->pid()).descriptors, 1000);
  const auto crowded = slowestStatus(port_);
  // Against the same agent alone, measured in this run: a status request
  // held up by the crowd (waiting behind it, or on a loop turn over it)
  // would take a deadline or many windows, not a little more than one. The
  // window itself (500 ms) is most of `alone`, so the bound holds under
  // load, emulation and sanitizers alike.
  EXPECT_LT(crowded, 2 * alone) << "alone " << alone.count() << " ns";

  idle.clear();
  EXPECT_LT(settledFigures({50, 100, 0, 0}).descriptors, 50);
}

// The slow-head pattern: thousands of connections that each send part of
// a head and then nothing, held open by the client. The agent closes them
// at the head deadline (2 s in this build) and gives their memory back.
TEST(HalfOpenCrowd, UnfinishedHeadsAreShedAtTheDeadline) {
  constexpr int kCrowd = 3000;
  constexpr auto kDeadline = 2s;
  ASSERT_GE(raiseOpenFileLimit(kCrowd + 200), kCrowd + 200);
  FixtureHost host;
  std::vector<std::string> env = host.env();
  env.push_back("BRISVANE_TEST_HEAD_DEADLINE_MS=2000");
  const int port = freePort();
  Agent agent({"-port", std::to_string(port)}, env, {}, kShortLimitsAgent);
  ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();
  ASSERT_EQ(get(port, "/mtr").status, 200);
  std::this_thread::sleep_for(100ms);
  const ProcessFigures before = figuresOf(agent.pid());

  std::vector<RawConnection> crowd;
  const auto firstSent = Clock::now();
  for (int i = 0; i < kCrowd; ++i) {
    crowd.emplace_back(port);
    ASSERT_TRUE(crowd.back().ok()) << i;
    crowd.back().send("GET /stat HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100, 'p'));
  }
  ProcessFigures during = figuresOf(agent.pid());
  for (auto until = Clock::now() + 5s; during.descriptors < kCrowd && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    during = figuresOf(agent.pid());
  }
  ASSERT_GE(during.descriptors, kCrowd) << "the agent never held the crowd";
  const auto allAccepted = Clock::now();
  std::this_thread::sleep_for(300ms);  // the last sessions have started
  during = figuresOf(agent.pid());

  // The deadline runs from each acceptance, so all are gone by allAccepted
  // + the deadline; a little more for closing them, work of the same order
  // as taking them in: the slack is at least what that took in this run, so
  // a busy machine (and a sanitizer's slower agent, whose last sessions
  // start later) stretches both alike.
  // Under qemu-user the resident memory is the emulator's (its translated
  // code and its own buffers), not the agent's.
  const bool measureMemory = std::getenv("BRISVANE_SANITIZED") == nullptr && !stretched();
  const Clock::duration tookIn = allAccepted - firstSent;
  const Clock::duration slack = std::max<Clock::duration>(tookIn, measureMemory ? 1s : 4s);
  auto shed = [&](const ProcessFigures& now) {
    return now.descriptors <= before.descriptors &&
           (!measureMemory || now.rssKiB - before.rssKiB < 2048);
  };
  ProcessFigures after = figuresOf(agent.pid());
  while (!shed(after) && Clock::now() < allAccepted + kDeadline + slack) {
    std::this_thread::sleep_for(20ms);
    after = figuresOf(agent.pid());
  }
  EXPECT_LE(after.descriptors, before.descriptors)
      << "still held " << (Clock::now() - allAccepted) / 1ms << " ms after all were accepted ("
      << tookIn / 1ms << " ms to take them in)";
  EXPECT_TRUE(crowd.front().readUntilClosed(200ms).closed);
  EXPECT_TRUE(crowd.back().readUntilClosed(200ms).closed);
  // A sanitizer's allocator keeps freed memory in quarantine.
  if (measureMemory) {
    EXPECT_GT(during.rssKiB - before.rssKiB, 8 * 1024) << "the crowd cost nothing to measure";
    EXPECT_LT(after.rssKiB - before.rssKiB, 2048)
        << before.rssKiB << " KiB before, " << during.rssKiB << " KiB during";
  }
  EXPECT_EQ(get(port, "/mtr").status, 200);
}

TEST_F(HostileClients, ClientsLeavingDuringTheWindowLeaveNothingBehind) {
  get(port_, "/mtr");
  const ProcessFigures before = figuresOf(agent_->pid());
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([this, i] {
      RawConnection connection(port_);
      connection.send("GET /stat HTTP/1.1\r\nHost: x\r\n\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + 10 * i));
      if (i % 2 == 0) {
        connection.reset();
      }  // the others just close
    });
  }
  for (auto& client : clients) client.join();
  std::this_thread::sleep_for(800ms);  // every window has ended and been answered
  EXPECT_EQ(get(port_, "/mtr").status, 200);

  // Anything logged is the broken-connection entry of a status request.
  std::string err = agent_->err();
  for (size_t at = err.find("\x1b[31m"); at != std::string::npos;
       at = err.find("\x1b[31m", at + 1)) {
    std::string entry = err.substr(at, err.find("\x1b[0m", at) - at);
    EXPECT_NE(entry.find(": write: "), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nGET /stat HTTP/1.1\r\nHost: x"), std::string::npos) << entry;
  }
  EXPECT_EQ(err.find("[Recovery]"), std::string::npos) << err;
  ProcessFigures after = settledFigures(before);
  EXPECT_LE(after.descriptorsBesideChildren(), before.descriptorsBesideChildren());
  EXPECT_LE(after.liveChildren, 2);  // the idle statfs helpers kept
  EXPECT_LE(after.threads, before.threads);
}

TEST_F(HostileClients, RandomBytesAreRefusedAndTheAgentStaysUp) {
  std::mt19937 random(20240607);
  for (int i = 0; i < 200; ++i) {
    std::string bytes(random() % 300 + 1, '\0');
    for (char& c : bytes) c = static_cast<char>(random() % 256);
    // Some inputs start like a request so the parser gets past the first line.
    if (i % 2 == 0) bytes = "GET /stat HTTP/1.1\r\n" + bytes;
    auto received = talk(bytes + "\r\n\r\n", 2s);
    EXPECT_EQ(parseAnswer(received.text).status, 400) << i << ": " << received.text.substr(0, 80);
    EXPECT_TRUE(received.closed) << i;
  }
  EXPECT_EQ(get(port_, "/mtr").status, 200);
  EXPECT_EQ(agent_->err().find("connection ended by"), std::string::npos) << agent_->err();
}

// Fast requests of every kind, from four clients at once.
void mixedRequests(int port, int count) {
  auto client = [port, count](int offset) {
    for (int i = offset; i < count; i += 4) {
      switch (i % 8) {
        case 0:
          get(port, "/mtr?count=" + std::to_string(i));
          break;
        case 1:
          get(port, "/iperf3?host=h&port=" + std::to_string(i));
          break;
        case 2:
          get(port, "/missing");
          break;
        case 3:
          get(port, "/walled/?x=1");
          break;
        case 4:
          sendRaw(port, "BROKEN\r\n\r\n");
          break;
        case 5:
          get(port, "/mtr?key=a", {"key: b"});
          break;  // refused: both keys given
        case 6:
          sendRaw(port, "HEAD /stat HTTP/1.1\r\nConnection: close\r\n\r\n");
          break;
        case 7:
          exchange(port,
                   "GET /mtr HTTP/1.1\r\n\r\nGET /iperf3ws HTTP/1.1\r\n"
                   "Connection: close\r\n\r\n");
          break;
      }
    }
  };
  std::vector<std::thread> clients;
  for (int offset = 0; offset < 4; ++offset) clients.emplace_back(client, offset);
  for (auto& thread : clients) thread.join();
}

// Status requests side by side, some of whose clients leave mid-window.
void statusRequests(int port, int count) {
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([port, i] {
      if (i % 5 != 4) {
        get(port, i % 2 ? "/stat" : "/walled");
        return;
      }
      RawConnection leaving(port);
      leaving.send("GET /stat HTTP/1.1\r\n\r\n");
      std::this_thread::sleep_for(100ms);
      leaving.reset();
    });
  }
  for (auto& thread : clients) thread.join();
  std::this_thread::sleep_for(700ms);  // the abandoned windows end
}

TEST_F(HostileClients, ThousandsOfMixedRequestsLeaveNoResidue) {
  // Without the file the status requests run lsb_release, so children come and go.
  std::filesystem::remove(host_.tree().root() + "/etc/lsb-release");
  auto round = [this](int fast, int status) {
    mixedRequests(port_, fast);
    for (int batch = 0; batch < status; batch += 16) statusRequests(port_, 16);
  };
  round(400, 32);  // warm-up: buffers, arenas and stacks reach their working size
  const ProcessFigures before = settledFigures(figuresOf(agent_->pid()));
  round(3000, 96);
  const ProcessFigures after = settledFigures(before);
  EXPECT_LE(after.descriptorsBesideChildren(), before.descriptorsBesideChildren());
  EXPECT_LE(after.liveChildren, 2);  // the idle statfs helpers kept
  EXPECT_LE(after.threads, before.threads);
  // A sanitizer's allocator holds freed memory back, and under qemu-user the
  // resident memory is the emulator's, so there it says nothing;
  // descriptors, threads and children still do.
  if (std::getenv("BRISVANE_SANITIZED") == nullptr && !stretched()) {
    EXPECT_LT(after.rssKiB - before.rssKiB, 2048) << before.rssKiB << " KiB before";
  }
  EXPECT_EQ(after.zombieChildren, 0);
  EXPECT_EQ(agent_->err().find("[Recovery]"), std::string::npos) << agent_->err();
}

}  // namespace
}  // namespace blackbox
