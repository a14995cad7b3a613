#include "common/output.hpp"

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "common/write_at_once.hpp"

namespace bv {
namespace {

enum Stream { kOut = 0, kErr = 1 };

// What a queued line costs beyond its text (the queue's own record).
constexpr std::size_t kLineCost = 64;

// The lines that could not be written at once, and the thread that writes
// them. The thread is started once and never ended, and the state is never
// destroyed, so a line still being written when the process exits touches
// nothing freed.
class Writer {
 public:
  void emit(Stream stream, std::string_view text) {
    std::unique_lock lock(mutex_);
    if (!active_) {
      lock.unlock();
      writeAll(stream == kOut ? STDOUT_FILENO : STDERR_FILENO, text);
      return;
    }
    // Under the lock, so that nothing comes between the check and the
    // write, nor into the middle of a line a socket took only part of.
    if (nothingWaits()) {
      const std::size_t done = writeAtOnce(targets_[stream].fd, targets_[stream].kind, text);
      if (done == text.size()) return;
      if (done > 0) {  // the rest of a line begun: never dropped
        push(stream, std::string(text.substr(done)));
        return;
      }
    }
    if (queuedBytes_ + text.size() + kLineCost > kOutputQueueBytes) {
      ++lost_[stream];
      return;
    }
    queueLossNotices();  // the lost lines came before this one
    push(stream, std::string(text));
  }

  void start(int stdoutFd, int stderrFd) {
    std::lock_guard lock(mutex_);
    targets_ = {Target{stdoutFd, outputKindOf(stdoutFd)}, Target{stderrFd, outputKindOf(stderrFd)}};
    active_ = true;
    if (!threadStarted_) std::thread([this] { run(); }).detach();
    threadStarted_ = true;
  }

  bool waitUntilWritten(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return nothingWaits(); });
  }

  void stop(std::chrono::milliseconds limit) {
    waitUntilWritten(limit);
    std::lock_guard lock(mutex_);
    active_ = false;
  }

 private:
  struct Line {
    Stream stream;
    std::string text;
  };
  struct Target {
    int fd;
    OutputKind kind;
  };

  // While anything waits, later lines wait behind it: order is kept.
  bool nothingWaits() const {
    return queue_.empty() && !writing_ && lost_[kOut] == 0 && lost_[kErr] == 0;
  }

  void push(Stream stream, std::string text) {
    queuedBytes_ += text.size() + kLineCost;
    queue_.push_back({stream, std::move(text)});
    work_.notify_one();
  }

  // Not bound by the queue's limit: one short line per stream.
  void queueLossNotices() {
    for (Stream stream : {kOut, kErr}) {
      if (lost_[stream] == 0) continue;
      const std::size_t lost = lost_[stream];
      lost_[stream] = 0;
      push(stream, lostLinesNotice(lost) + "\n");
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
      const int fd = targets_[line.stream].fd;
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
  std::array<Target, 2> targets_{Target{STDOUT_FILENO, OutputKind::kFile},
                                 Target{STDERR_FILENO, OutputKind::kFile}};
  bool active_ = false;   // an OutputThread exists
  bool writing_ = false;  // the writer holds a line outside the lock
  bool threadStarted_ = false;
};

Writer& writer() {
  static Writer* const instance = new Writer;  // never destroyed, see above
  return *instance;
}

}  // namespace

void writeStdout(std::string_view text) { writer().emit(kOut, text); }
void writeStderr(std::string_view text) { writer().emit(kErr, text); }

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

bool OutputThread::waitUntilWritten(std::chrono::milliseconds limit) {
  return writer().waitUntilWritten(limit);
}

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
