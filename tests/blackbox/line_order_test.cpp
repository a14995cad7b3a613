// A request's diagnostic line is on standard output before its answer
// leaves: a client that reads the output right after each answer finds
// that answer's line there, in order, whether the output is a file, a pipe
// or a socket (a journal's stream).

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "agent.hpp"
#include "fixture_host.hpp"
#include "raw_client.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;

// What arrived on our end of the agent's standard output, without waiting.
std::string availableOn(int fd) {
  std::string text;
  char buffer[65536];
  for (pollfd ready{fd, POLLIN, 0}; ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN);) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

bool answerComplete(const std::string& text) {
  const size_t headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  const HttpAnswer answer = parseAnswer(text);
  const size_t length = static_cast<size_t>(std::atoll(answer.header("content-length").c_str()));
  return text.size() >= headEnd + 4 + length;
}

struct Exchange {
  std::string request;  // head lines after the request line's target
  int status;
  std::string line;  // the diagnostic line it writes
};

TEST(LineBeforeAnswer, EachAnswersLineIsOutWhenTheAnswerArrives) {
  FixtureHost host;
  host.startTicking();
  host.tree().write("etc/lsb-release", "DISTRIB_ID=Debian\nDISTRIB_RELEASE=12\n");
  // Each request writes a different line, so one in the wrong place shows.
  const Exchange exchanges[] = {
      {"/mtr?key=wrong HTTP/1.1\r\n", 500, "请求密钥: [], 查询密钥: [***], 配置密钥: [***]"},
      {"/walled HTTP/1.1\r\nkey: wrong\r\n", 500, "请求密钥: [***], 查询密钥: [], 配置密钥: [***]"},
      {"/stat HTTP/1.1\r\n", 500, "请求头密钥: [], 查询密钥: [], 配置密钥: [***]"},
      {"/iperf3?key=right HTTP/1.1\r\nkey: wrong\r\n", 200,
       "请求密钥: [***], 查询密钥: [***], 配置密钥: [***]"},
  };
  // A status request now and then: its collection takes a sampling window.
  const Exchange status = {"/stat HTTP/1.1\r\nkey: right\r\n", 200,
                           "请求头密钥: [***], 查询密钥: [], 配置密钥: [***]"};
  enum Kind { kFile, kPipe, kSocket };
  for (Kind kind : {kFile, kPipe, kSocket}) {
    SCOPED_TRACE(kind == kFile ? "file" : kind == kPipe ? "pipe" : "socket");
    const int port = freePort();
    Agent agent({"-port", std::to_string(port), "-key", "right"}, host.env(), {}, BRISVANE_BINARY,
                {.stdoutPipe = kind == kPipe, .stdoutSocket = kind == kSocket});
    ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();
    std::string out = kind == kFile ? agent.outNow() : availableOn(agent.stdoutPipe());
    ASSERT_TRUE(out.ends_with("Api key: ***\n")) << out;

    RawConnection connection(port);
    ASSERT_TRUE(connection.ok());
    for (int i = 0; i < 250; ++i) {
      const Exchange& exchange = i % 100 == 50 ? status : exchanges[i % std::size(exchanges)];
      ASSERT_TRUE(connection.send("GET " + exchange.request + "Host: x\r\n\r\n"));
      const std::string answer = connection.readUntil(scaled(10s), answerComplete).text;
      ASSERT_EQ(parseAnswer(answer).status, exchange.status) << i;
      // At once: no waiting, no retry.
      const std::string now = kind == kFile ? agent.outNow() : out + availableOn(agent.stdoutPipe());
      ASSERT_EQ(now.substr(std::min(out.size(), now.size())), exchange.line + "\n") << i;
      out = now;
    }
  }
}

}  // namespace
}  // namespace blackbox
