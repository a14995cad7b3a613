/*
 * Gives the tests a blocking-style TCP client on loopback and reads an agent's resource use from
 * /proc. Sending and reading share one buffer and one closed flag: whatever arrives during a send
 * is kept and handed out by the next read. Waiting is done in poll, while the transfers themselves
 * never block, so a stalled peer costs at most a time limit. The process figures are snapshots, so
 * a caller that expects a change has to ask again.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "unit/support/processes.hpp"

namespace blackbox {

using Clock = std::chrono::steady_clock;

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // Marks the failure for ok() and keeps the destructor from closing the number again.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)), closed_(other.closed_) {
  // The moved-from object must not close the descriptor it gave away.
  other.fd_ = -1;
}

void RawConnection::takeAvailable() {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      pending_.append(buffer, static_cast<size_t>(got));
      continue;
    }
    // An orderly end and an error such as a reset both count as closed. EAGAIN only means that the
    // socket is drained, and EINTR leaves the rest to the next call.
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) closed_ = true;
    return;
  }
}

bool RawConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size() && !closed_) {
    pollfd watched{fd_, POLLIN | POLLOUT, 0};
    // Five seconds without any readiness count as failure; the time starts afresh on each round.
    if (::poll(&watched, 1, 5000) <= 0) return false;
    if (watched.revents & (POLLIN | POLLHUP | POLLERR)) takeAvailable();
    if (!(watched.revents & POLLOUT)) continue;
    ssize_t put =
        ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (put < 0) return false;
    sent += static_cast<size_t>(put);
  }
  return sent == bytes.size();
}

RawConnection::Received RawConnection::readUntilClosed(std::chrono::milliseconds limit) {
  return readUntil(limit, [](const std::string&) { return false; });
}

RawConnection::Received RawConnection::readUntil(
    std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& enough) {
  auto deadline = Clock::now() + limit;
  // `enough` is asked before the first poll, so bytes kept by send() may already satisfy it.
  while (!closed_ && Clock::now() < deadline && !enough(pending_)) {
    pollfd watched{fd_, POLLIN, 0};
    // Short waits of 20 ms let the loop notice the deadline even when nothing arrives.
    if (::poll(&watched, 1, 20) > 0) takeAvailable();
  }
  return {std::move(pending_), closed_};
}

void RawConnection::reset() {
  // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  fd_ = -1;
}

long raiseOpenFileLimit(long wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(wanted)) {
    // An unprivileged process can't go above the hard limit, so the result may be less than
    // `wanted`.
    limit.rlim_cur = std::min(limit.rlim_max, static_cast<rlim_t>(wanted));
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

namespace {

long statusNumber(const std::string& status, const std::string& key) {
  // The newline ties the key to the start of a line; figuresOf puts one before the text so that
  // the first line can match too.
  size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  at = status.find_first_of("0123456789", at);
  long value = -1;
  std::from_chars(status.data() + at, status.data() + status.size(), value);
  return value;
}

}  // namespace

ProcessFigures figuresOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream file(dir + "/status");
  std::stringstream status;
  status << "\n" << file.rdbuf();
  ProcessFigures figures;
  figures.descriptors = bv::testsupport::descriptorCount(pid);
  figures.threads = static_cast<int>(statusNumber(status.str(), "Threads"));
  figures.rssKiB = statusNumber(status.str(), "VmRSS");
  for (const auto& [child, state] : bv::testsupport::childrenOf(pid)) {
    ++(state == 'Z' ? figures.zombieChildren : figures.liveChildren);
  }
  return figures;
}

// The kernel's tables list the sockets of the whole network namespace, so their inodes are matched
// against the process's own descriptors.
int udpSocketsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::set<std::string> udpInodes;  // the tenth field of /proc/PID/net/udp{,6}
  for (const char* table : {"/net/udp", "/net/udp6"}) {
    std::ifstream lines(dir + table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      udpInodes.insert(field);
    }
  }
  int count = 0;
  std::error_code error;
  // If the directory can't be opened, the range is empty and the count 0.
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/fd", error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    // A link reads like `socket:[12345]`: 14 characters, so 5 are taken from position 8, giving
    // `12345`. A descriptor closed since the listing yields an empty target and is passed over.
    if (target.starts_with("socket:[") && udpInodes.contains(target.substr(8, target.size() - 9))) {
      ++count;
    }
  }
  return count;
}

}  // namespace blackbox
