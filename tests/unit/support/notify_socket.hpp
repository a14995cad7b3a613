#pragma once
// A service manager's notification socket, as NOTIFY_SOCKET names it: a
// datagram socket bound to a path, or to an abstract name ("@..."), read by
// the test.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

namespace bv::testsupport {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    const std::size_t size = std::min(address.size(), sizeof local.sun_path - 1);
    std::memcpy(local.sun_path, address.data(), size);
    const bool abstract = size > 0 && address.front() == '@';
    if (abstract) local.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (abstract ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), length) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  // The next datagram within `limit` (none: only one already waiting), or
  // "(none)".
  std::string next(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return "(none)";
    char buffer[256];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got < 0 ? "(none)" : std::string(buffer, static_cast<size_t>(got));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace bv::testsupport
