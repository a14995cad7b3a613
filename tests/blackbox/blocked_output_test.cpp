// Standard output that nobody reads (a stalled journal stream, a pipe whose
// reader hung) must not stop the agent: its lines wait in a bounded queue
// and are dropped beyond it, and it goes on answering.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "agent.hpp"
#include "fixture_host.hpp"
#include "raw_client.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the pipe until `wanted` matches what arrived, or the limit passes.
std::string readUntilMatch(int fd, const std::regex& wanted, std::chrono::seconds limit) {
  std::string text;
  char buffer[65536];
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (std::regex_search(text, wanted)) break;
  }
  return text;
}

// `count` requests with a wrong key, pipelined on one connection; each
// writes a diagnostic line. The number of answers that came back.
int wrongKeyRequests(int port, int count) {
  std::string batch;
  for (int i = 0; i < count; ++i) batch += "GET /mtr?key=wrong HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConnection connection(port);
  if (!connection.ok() || !connection.send(batch)) return 0;
  auto counted = [](const std::string& text) {
    int answers = 0;
    for (size_t at = text.find("HTTP/1.1 500"); at != std::string::npos;
         at = text.find("HTTP/1.1 500", at + 1)) {
      ++answers;
    }
    return answers;
  };
  auto received = connection.readUntil(20s, [&](const std::string& text) {
    return counted(text) == count;
  });
  return counted(received.text);
}

constexpr int kPerConnection = 2000, kConnections = 3;

// kConnections connections at once, each with kPerConnection wrong-key
// requests: more lines than a pipe and the output queue hold together.
// The answers each connection had back.
std::vector<int> floodOfWrongKeys(int port) {
  std::vector<std::thread> clients;
  std::vector<int> answered(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] { answered[c] = wrongKeyRequests(port, kPerConnection); });
  }
  for (auto& client : clients) client.join();
  return answered;
}

TEST(BlockedOutput, TheAgentAnswersOnWhileNobodyReadsItsOutput) {
  FixtureHost host;
  host.startTicking();
  host.tree().write("etc/lsb-release", "DISTRIB_ID=Debian\nDISTRIB_RELEASE=12\n");
  const int port = freePort();
  Agent agent({"-port", std::to_string(port), "-key", "right"}, host.env(), {}, BRISVANE_BINARY,
              {.stdoutPipe = true});
  ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();

  // About 60 bytes a line: the pipe holds ~1,100, the queue ~2,000 more.
  const std::vector<int> answered = floodOfWrongKeys(port);
  for (int c = 0; c < kConnections; ++c) EXPECT_EQ(answered[c], kPerConnection) << c;

  // Still stalled: light and status requests are answered all the same.
  auto started = Clock::now();
  EXPECT_EQ(sendRaw(port, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 5s).status, 404);
  EXPECT_EQ(get(port, "/stat?key=right").status, 200);
  EXPECT_LT(Clock::now() - started, 5s);

  // Drained at last: the lines that fitted, then one line telling the loss.
  const std::regex notice(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d output stalled: (\d+) lines lost\n)");
  std::string out = readUntilMatch(agent.stdoutPipe(), notice, 10s);
  std::smatch lost;
  ASSERT_TRUE(std::regex_search(out, lost, notice)) << out.size() << " bytes read";
  EXPECT_GT(std::stoul(lost[1]), 1000u);
  EXPECT_TRUE(out.starts_with("Api port: " + std::to_string(port) + "\nApi key: ***\n"));
  EXPECT_EQ(agent.err().find("output stalled"), std::string::npos) << "stderr lost nothing";
}

// Standard output that the parent shares non-blocking (its flag is on the
// open file, not ours to change): requests pile up lines while nobody
// reads, then everything is drained. Each line arrives whole, and the lines
// that arrived plus those the notices count are exactly the lines written.
TEST(BlockedOutput, ANonBlockingOutputLosesNoLineUntold) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    FixtureHost host;
    const int port = freePort();
    Agent agent({"-port", std::to_string(port), "-key", "right"}, host.env(), {}, BRISVANE_BINARY,
                {.stdoutPipe = !socket, .stdoutSocket = socket, .nonBlocking = true});
    ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();

    const std::vector<int> answered = floodOfWrongKeys(port);
    for (int c = 0; c < kConnections; ++c) ASSERT_EQ(answered[c], kPerConnection) << c;

    const std::string keyLine = "请求密钥: [], 查询密钥: [***], 配置密钥: [***]";
    const std::regex notice(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d output stalled: (\d+) lines? lost)");
    const std::string head = "Api port: " + std::to_string(port) + "\nApi key: ***\n";
    std::size_t arrived = 0, lost = 0;
    std::vector<std::string> odd;
    std::string pending;
    auto account = [&](const std::string& text) {
      pending += text;
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        std::smatch counted;
        if (line == keyLine) {
          ++arrived;
        } else if (std::regex_match(line, counted, notice)) {
          lost += std::stoul(counted[1]);
        } else if (odd.size() < 5) {
          odd.push_back(line);
        }
      }
      return arrived + lost >= kPerConnection * kConnections;
    };
    std::string first = readUntilMatch(agent.stdoutPipe(), std::regex("\n.*\n"), 10s);
    ASSERT_TRUE(first.starts_with(head)) << first.substr(0, 200);
    account(first.substr(head.size()));
    for (auto until = Clock::now() + 30s; Clock::now() < until && !account(""); ) {
      account(readUntilMatch(agent.stdoutPipe(), std::regex("\n"), 1s));
    }
    EXPECT_EQ(arrived + lost, static_cast<std::size_t>(kPerConnection * kConnections))
        << arrived << " arrived, " << lost << " told lost";
    EXPECT_GT(arrived, 0u);
    EXPECT_TRUE(odd.empty()) << "a line not whole: " << odd.front();
    EXPECT_EQ(pending, "");
  }
}

}  // namespace
}  // namespace blackbox
