#include "common/write_at_once.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bv {
namespace {

std::size_t sendAtOnce(int fd, std::string_view text) {
  for (;;) {
    ssize_t sent = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return text.size();  // a broken stream: nothing would ever take it
  }
}

// One write, for a pipe found writable: up to PIPE_BUF bytes go whole or,
// where the descriptor is non-blocking and another writer filled it in
// between, not at all.
std::size_t writeOnce(int fd, std::string_view text) {
  for (;;) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return text.size();  // a broken stream: nothing would ever take it
  }
}

std::size_t writeToPipeAtOnce(int fd, std::string_view text) {
  if (text.size() > PIPE_BUF) return 0;
  pollfd ready{fd, POLLOUT, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, 0);
  } while (polled < 0 && errno == EINTR);
  // POLLERR: the reader has gone, and the write fails at once.
  if (polled <= 0 || (ready.revents & (POLLOUT | POLLERR)) == 0) return 0;
  return writeOnce(fd, text);
}

// Waits until `fd` may take more; false when waiting failed. A descriptor
// that failed meanwhile counts as ready: the next write says how.
bool waitForRoom(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&ready, 1, -1) > 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

OutputKind outputKindOf(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return OutputKind::kFile;
  if (S_ISSOCK(status.st_mode)) return OutputKind::kSocket;
  if (S_ISFIFO(status.st_mode)) return OutputKind::kPipe;
  if (S_ISCHR(status.st_mode) && ::isatty(fd)) return OutputKind::kTerminal;
  return OutputKind::kFile;
}

std::size_t writeAtOnce(int fd, OutputKind kind, std::string_view text) {
  switch (kind) {
    case OutputKind::kSocket:
      return sendAtOnce(fd, text);
    case OutputKind::kPipe:
      return writeToPipeAtOnce(fd, text);
    case OutputKind::kTerminal:
      return 0;
    case OutputKind::kFile:
      break;
  }
  writeAll(fd, text);
  return text.size();
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // Non-blocking without our doing: the parent's flag on a shared pipe
      // or socket. The rest of the line goes once there is room.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitForRoom(fd)) continue;
      return;  // nowhere left to report a broken stdout
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace bv
