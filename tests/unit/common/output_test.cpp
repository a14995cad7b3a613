// Output into real pipes, sockets, files and terminals: a line is out when
// its call returns wherever the descriptor can take it at once; lines that
// must wait keep their order, and later lines wait behind them; whole lines
// under concurrent writers; and a stalled reader that never blocks a caller
// and is told afterwards how many lines it lost.

#include "common/output.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "unit/common/channels.hpp"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testsupport::Channel;
using testsupport::ChannelKind;
using testsupport::Drainer;
using testsupport::nameOf;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(OutputThread, LinesOfConcurrentWritersStayWholeAndInOrderAcrossBothStreams) {
  Channel pipe(ChannelKind::kPipe);  // both streams into one pipe: their relative order shows
  Drainer received(pipe.readEnd());
  constexpr int kThreads = 4, kLines = 2000;
  {
    OutputThread output(pipe.writeEnd(), pipe.writeEnd());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        const std::string padding(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          std::string line = std::to_string(t) + " " + std::to_string(i) + " " + padding;
          if (i % 2 == 0) {
            diagnosticLine(line);
          } else {
            writeStderr(line + "\n");
          }
        }
      });
    }
    for (auto& writer : writers) writer.join();
  }  // drained here
  pipe.closeWriteEnd();
  received.finish();
  // The writers outrun the reader, so some lines may be dropped; those
  // that arrive keep each writer's order, and the notices account for the
  // rest.
  const std::regex notice(R"(.* output stalled: (\d+) lines? lost)");
  std::vector<int> next(kThreads, 0);
  size_t arrived = 0, lost = 0;
  for (const std::string& line : linesOf(received.text())) {
    if (std::smatch counted; std::regex_match(line, counted, notice)) {
      lost += std::stoul(counted[1]);
      continue;
    }
    ++arrived;
    int t = -1, i = -1;
    char padding[256] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %255s", &t, &i, padding), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(std::string(padding), std::string(200, static_cast<char>('a' + t))) << line;
    EXPECT_GE(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  EXPECT_EQ(arrived + lost, static_cast<size_t>(kThreads * kLines));
  EXPECT_GT(arrived, 0u);
}

// Standard output as a service manager or a shell gives it: a line is in
// the descriptor when its call returns, so a client that reads the output
// right after its answer finds its request's line there, and only it.
TEST(OutputThread, ALineIsOutWhenItsCallReturns) {
  for (ChannelKind kind : {ChannelKind::kPipe, ChannelKind::kSocket, ChannelKind::kFile}) {
    SCOPED_TRACE(nameOf(kind));
    Channel channel(kind);
    OutputThread output(channel.writeEnd(), channel.writeEnd());
    for (int i = 0; i < 200; ++i) {
      const std::string line = "request " + std::to_string(i);
      if (i % 2 == 0) {
        diagnosticLine(line);
      } else {
        writeStderr(line + "\n");
      }
      ASSERT_EQ(channel.available(), line + "\n") << i;
    }
  }
}

TEST(OutputThread, WhileLinesWaitLaterOnesWaitBehindThemThenGoAtOnceAgain) {
  for (ChannelKind kind : {ChannelKind::kPipe, ChannelKind::kSocket}) {
    SCOPED_TRACE(nameOf(kind));
    Channel channel(kind);
    OutputThread output(channel.writeEnd(), channel.writeEnd());
    const std::string filler(channel.fill(), '.');
    diagnosticLine("first");  // full: it waits, and so does everything after it
    writeStderr("second\n");
    diagnosticLine("third");
    const std::string lines = "first\nsecond\nthird\n";
    EXPECT_EQ(channel.read(filler.size() + lines.size(), 10s), filler + lines);
    ASSERT_TRUE(output.waitUntilWritten(10s));
    diagnosticLine("fourth");
    EXPECT_EQ(channel.available(), "fourth\n");
  }
}

// A pipe promises room at once for PIPE_BUF bytes only; a socket may take
// part of a line. Either way the line arrives whole, before the next.
TEST(OutputThread, LongLinesArriveWholeAndInOrder) {
  const std::string pipeLine(PIPE_BUF + 1, 'p');
  const std::string socketLine(256 * 1024, 's');  // beyond its buffer, and the queue's limit
  const std::pair<ChannelKind, const std::string*> cases[] = {
      {ChannelKind::kPipe, &pipeLine}, {ChannelKind::kSocket, &socketLine}};
  for (const auto& [kind, line] : cases) {
    SCOPED_TRACE(nameOf(kind));
    Channel channel(kind);
    const int small = 4096;
    ::setsockopt(channel.writeEnd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::optional<Drainer> drainer;
    {
      OutputThread output(channel.writeEnd(), channel.writeEnd());
      diagnosticLine(*line);
      diagnosticLine("after");
      drainer.emplace(channel.readEnd());
      ASSERT_TRUE(output.waitUntilWritten(10s));
    }
    channel.closeWriteEnd();
    drainer->finish();
    EXPECT_TRUE(drainer->text() == *line + "\nafter\n") << drainer->text().size();
  }
}

// Also where the parent shares a non-blocking pipe or socket as our output:
// the writer then waits for room itself, and never drops a line it took.
TEST(OutputThread, AStalledReaderBlocksNoCallerAndLearnsHowManyLinesWereLost) {
  struct Case {
    ChannelKind kind;
    bool nonBlocking;
  };
  for (Case c : {Case{ChannelKind::kPipe, false}, Case{ChannelKind::kSocket, false},
                 Case{ChannelKind::kTerminal, false}, Case{ChannelKind::kPipe, true},
                 Case{ChannelKind::kSocket, true}}) {
    const ChannelKind kind = c.kind;
    SCOPED_TRACE(std::string(nameOf(kind)) + (c.nonBlocking ? ", non-blocking" : ""));
    Channel channel(kind);  // nobody reads it yet: it fills
    if (c.nonBlocking) channel.makeNonBlocking();
    constexpr int kLines = 20000;  // 2 MiB: far beyond the channel and the queue
    const std::string padding(90, 'x');
    std::optional<Drainer> drainer;
    {
      OutputThread output(channel.writeEnd(), STDERR_FILENO);
      auto writing = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) diagnosticLine(std::to_string(i) + " " + padding);
      });
      ASSERT_EQ(writing.wait_for(30s), std::future_status::ready) << "a caller blocked on output";
      drainer.emplace(channel.readEnd());
      // The notice comes once the queue has drained; lines are taken again.
      ASSERT_TRUE(drainer->waitFor("lines lost\n", 10s)) << drainer->text().size();
      diagnosticLine("after");
    }
    channel.closeWriteEnd();
    drainer->finish();
    std::vector<std::string> lines = linesOf(drainer->text());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "after");
    lines.pop_back();
    // The lines in order, and in each gap a notice that counts it exactly.
    const std::regex notice(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d output stalled: (\d+) lines? lost)");
    size_t next = 0, notices = 0;
    for (const std::string& line : lines) {
      if (std::smatch counted; std::regex_match(line, counted, notice)) {
        next += std::stoul(counted[1]);
        ++notices;
        continue;
      }
      ASSERT_EQ(line, std::to_string(next) + " " + padding);
      ++next;
    }
    EXPECT_EQ(next, static_cast<size_t>(kLines));
    EXPECT_GE(notices, 1u);
    EXPECT_TRUE(std::regex_match(lines.back(), notice)) << "the last lines were lost";
  }
}

TEST(OutputThread, LostLinesNoticeReadsWell) {
  EXPECT_TRUE(lostLinesNotice(1).ends_with(" output stalled: 1 line lost"));
  EXPECT_TRUE(lostLinesNotice(2500).ends_with(" output stalled: 2500 lines lost"));
}

}  // namespace
}  // namespace bv
