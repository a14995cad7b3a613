// Output through the writer thread, into real pipes: order and whole lines
// under concurrent writers, and a stalled reader that never blocks a caller
// and is told afterwards how many lines it lost.

#include "common/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace bv {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    closeWriteEnd();
    ::close(fds_[0]);
  }
  int writeEnd() const { return fds_[1]; }
  int readEnd() const { return fds_[0]; }
  void closeWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Everything until the write end is closed.
  std::string readAll() {
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fds_[0], buffer, sizeof buffer)) != 0;) {
      if (got > 0) text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

 private:
  int fds_[2];
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(OutputThread, LinesOfConcurrentWritersStayWholeAndInOrderAcrossBothStreams) {
  Pipe pipe;  // both streams into one pipe: their relative order shows
  std::future<std::string> received = std::async(std::launch::async, [&] { return pipe.readAll(); });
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
  // The writers outrun the reader, so some lines may be dropped; those
  // that arrive keep each writer's order, and the notices account for the
  // rest.
  const std::regex notice(R"(.* output stalled: (\d+) lines? lost)");
  std::vector<int> next(kThreads, 0);
  size_t arrived = 0, lost = 0;
  for (const std::string& line : linesOf(received.get())) {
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

// Reads a pipe on a thread of its own from when it is started.
class Drainer {
 public:
  explicit Drainer(int fd) : thread_([this, fd] {
      char buffer[65536];
      for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        std::lock_guard lock(mutex_);
        if (got > 0) text_.append(buffer, static_cast<size_t>(got));
      }
    }) {}
  ~Drainer() { finish(); }
  // Waits for the end of the stream: call after closing the write end.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  bool waitFor(std::string_view wanted, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(mutex_);
      if (text_.find(wanted) != std::string::npos) return true;
    }
    return false;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

TEST(OutputThread, AStalledReaderBlocksNoCallerAndLearnsHowManyLinesWereLost) {
  Pipe pipe;  // nobody reads it yet: it fills at 64 KiB
  constexpr int kLines = 20000;  // 2 MiB: far beyond the pipe and the queue
  const std::string padding(90, 'x');
  std::optional<Drainer> drainer;
  {
    OutputThread output(pipe.writeEnd(), STDERR_FILENO);
    auto writing = std::async(std::launch::async, [&] {
      for (int i = 0; i < kLines; ++i) diagnosticLine(std::to_string(i) + " " + padding);
    });
    ASSERT_EQ(writing.wait_for(30s), std::future_status::ready) << "a caller blocked on output";
    drainer.emplace(pipe.readEnd());
    // The notice comes once the queue has drained; lines are taken again.
    ASSERT_TRUE(drainer->waitFor("lines lost\n", 10s)) << drainer->text().size();
    diagnosticLine("after");
  }
  pipe.closeWriteEnd();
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

TEST(OutputThread, LostLinesNoticeReadsWell) {
  EXPECT_TRUE(lostLinesNotice(1).ends_with(" output stalled: 1 line lost"));
  EXPECT_TRUE(lostLinesNotice(2500).ends_with(" output stalled: 2500 lines lost"));
}

}  // namespace
}  // namespace bv
