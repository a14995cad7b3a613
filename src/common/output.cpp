#include "common/output.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace bv {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken stdout
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

enum Stream { kOut = 0, kErr = 1 };

// What a queued line costs beyond its text (the queue's own record).
constexpr std::size_t kLineCost = 64;

// The queue between the callers and the writer thread. The thread is
// started once and never ended, and the state is never destroyed, so a line
// still being written when the process exits touches nothing freed.
class Writer {
 public:
  // False when no OutputThread exists: the caller writes itself.
  bool offer(Stream stream, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!queuing_) return false;
    if (queuedBytes_ + text.size() + kLineCost > kOutputQueueBytes) {
      ++lost_[stream];
      return true;
    }
    queueLossNotices();  // the lost lines came before this one
    push(stream, std::string(text));
    work_.notify_one();
    return true;
  }

  void start(int stdoutFd, int stderrFd) {
    std::lock_guard lock(mutex_);
    fds_ = {stdoutFd, stderrFd};
    queuing_ = true;
    if (!threadStarted_) std::thread([this] { run(); }).detach();
    threadStarted_ = true;
  }

  void stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, limit, [this] { return queue_.empty() && !writing_; });
    queuing_ = false;
  }

 private:
  struct Line {
    Stream stream;
    std::string text;
  };

  void push(Stream stream, std::string text) {
    queuedBytes_ += text.size() + kLineCost;
    queue_.push_back({stream, std::move(text)});
  }

  // Not bound by the queue's limit: one short line per stream.
  void queueLossNotices() {
    for (Stream stream : {kOut, kErr}) {
      if (lost_[stream] == 0) continue;
      push(stream, lostLinesNotice(lost_[stream]) + "\n");
      lost_[stream] = 0;
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) queueLossNotices();  // drained: say what was lost meanwhile
      if (queue_.empty()) {
        writing_ = false;
        idle_.notify_all();
        work_.wait(lock);
        continue;
      }
      Line line = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= line.text.size() + kLineCost;
      writing_ = true;
      const int fd = fds_[line.stream];
      lock.unlock();
      writeAll(fd, line.text);  // the one place that may block
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;  // the writer waits here for lines
  std::condition_variable idle_;  // stop() waits here for the writer to catch up
  std::deque<Line> queue_;
  std::size_t queuedBytes_ = 0;
  std::array<std::size_t, 2> lost_{};
  std::array<int, 2> fds_{STDOUT_FILENO, STDERR_FILENO};
  bool queuing_ = false;
  bool writing_ = false;
  bool threadStarted_ = false;
};

Writer& writer() {
  static Writer* const instance = new Writer;  // never destroyed, see above
  return *instance;
}

void emit(Stream stream, std::string_view text) {
  if (!writer().offer(stream, text)) writeAll(stream == kOut ? STDOUT_FILENO : STDERR_FILENO, text);
}

}  // namespace

void writeStdout(std::string_view text) { emit(kOut, text); }
void writeStderr(std::string_view text) { emit(kErr, text); }

void diagnosticLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  writeStdout(line);
}

std::string lostLinesNotice(std::size_t lost) {
  return localTimestamp() + " output stalled: " + std::to_string(lost) +
         (lost == 1 ? " line lost" : " lines lost");
}

OutputThread::OutputThread(int stdoutFd, int stderrFd) { writer().start(stdoutFd, stderrFd); }

OutputThread::~OutputThread() { writer().stop(drainLimit); }

std::string_view maskKey(std::string_view key) { return key.empty() ? "" : "***"; }

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

}  // namespace bv
