#pragma once
// Real descriptors for the output tests: a pipe, a stream socket pair, a
// regular file and a terminal (a pseudo-terminal in raw mode), each with
// the end the code writes to and the end the test reads from.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "unit/support/temp_tree.hpp"

namespace bv::testsupport {

enum class ChannelKind { kPipe, kSocket, kFile, kTerminal };

inline const char* nameOf(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::kPipe: return "pipe";
    case ChannelKind::kSocket: return "socket";
    case ChannelKind::kFile: return "file";
    case ChannelKind::kTerminal: return "terminal";
  }
  return "?";
}

class Channel {
 public:
  explicit Channel(ChannelKind kind) : kind_(kind) {
    int fds[2] = {-1, -1};
    switch (kind) {
      case ChannelKind::kPipe:
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_ = fds[0], write_ = fds[1];
        break;
      case ChannelKind::kSocket:
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
          throw std::runtime_error("socketpair");
        }
        read_ = fds[0], write_ = fds[1];
        break;
      case ChannelKind::kFile:
        write_ = ::open(files_.path("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        read_ = ::open(files_.path("out").c_str(), O_RDONLY | O_CLOEXEC);
        break;
      case ChannelKind::kTerminal:
        openTerminal();
        break;
    }
    if (read_ < 0 || write_ < 0) throw std::runtime_error(std::string("channel ") + nameOf(kind));
  }
  ~Channel() {
    closeWriteEnd();
    ::close(read_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ChannelKind kind() const { return kind_; }
  int writeEnd() const { return write_; }
  int readEnd() const { return read_; }
  void closeWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

  // What has arrived by now, without waiting for more.
  std::string available() {
    std::string text;
    char buffer[65536];
    for (;;) {
      pollfd ready{read_, POLLIN, 0};
      if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) break;
      ssize_t got = ::read(read_, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

  // Reads until `size` bytes have come, or the limit has passed.
  std::string read(size_t size, std::chrono::seconds limit) {
    std::string text;
    char buffer[65536];
    for (auto until = std::chrono::steady_clock::now() + limit;
         text.size() < size && std::chrono::steady_clock::now() < until;) {
      pollfd ready{read_, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      ssize_t got = ::read(read_, buffer, std::min(sizeof buffer, size - text.size()));
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

  // Makes the write end non-blocking for good, as a parent that shares the
  // open file (a shell's pipe, a journal socket) may have it.
  void makeNonBlocking() { ::fcntl(write_, F_SETFL, ::fcntl(write_, F_GETFL) | O_NONBLOCK); }

  // Fills a pipe or a socket until it takes nothing more; how much it took.
  // The flag is set for the filling only, on a descriptor nobody shares.
  size_t fill() {
    const int flags = ::fcntl(write_, F_GETFL);
    ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(1024, '.');
    size_t taken = 0;
    for (ssize_t wrote; (wrote = ::write(write_, chunk.data(), chunk.size())) > 0;) {
      taken += static_cast<size_t>(wrote);
    }
    ::fcntl(write_, F_SETFL, flags);
    return taken;
  }

 private:
  void openTerminal() {
    read_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (read_ < 0 || ::grantpt(read_) != 0 || ::unlockpt(read_) != 0) return;
    write_ = ::open(::ptsname(read_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (write_ >= 0 && ::tcgetattr(write_, &raw) == 0) {
      ::cfmakeraw(&raw);  // lines come through as written
      ::tcsetattr(write_, TCSANOW, &raw);
    }
  }

  ChannelKind kind_;
  TempTree files_;
  int read_ = -1;
  int write_ = -1;
};

// Reads a descriptor on a thread of its own from when it is started.
class Drainer {
 public:
  explicit Drainer(int fd)
      : thread_([this, fd] {
          char buffer[65536];
          for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR)) break;  // a terminal's end is EIO
            if (got < 0) continue;
            std::lock_guard lock(mutex_);
            text_.append(buffer, static_cast<size_t>(got));
          }
        }) {}
  ~Drainer() { finish(); }
  // Waits for the end of the stream: call after closing the write end.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  bool waitFor(std::string_view wanted, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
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

}  // namespace bv::testsupport
