/*
 * Opens a crowd of loopback connections that each send an unfinished request head, then measures
 * the agent beside them: its descriptors, its resident size and the time of one complete status
 * request. holdHalfOpen runs the steps in order, and the helpers above it each take one reading.
 * The same readings are taken with the crowd open, at the end of an optional hold and after the
 * release, so moving a step changes what its numbers describe.
 */
#include "load/half_open.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "load/proc_sample.hpp"

namespace bvbench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Counts the entries of /proc/PID/fd except "." and "..". It gives -1 when the directory can't be
// opened, which keeps a failed reading apart from a count of zero.
int descriptorsOf(pid_t pid) {
  DIR* listing = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (listing == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(listing)) count += entry->d_name[0] != '.';
  ::closedir(listing);
  return count;
}

std::uint64_t rssOf(pid_t pid) {
  auto sample = sampleProcess(pid);
  return sample ? sample->rssKib : 0;
}

// Closed by the peer: readable with nothing to read, or an error.
bool closedByPeer(int fd) {
  pollfd watched{fd, POLLIN, 0};
  // The zero timeout asks only for the present state, so counting thousands of connections never
  // waits on a quiet one.
  if (::poll(&watched, 1, 0) <= 0) return false;
  char byte;
  // MSG_PEEK leaves the byte in the queue, so a later count of the same crowd finds it unchanged.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

int countClosed(const std::vector<int>& fds) {
  int closed = 0;
  for (int fd : fds) closed += closedByPeer(fd);
  return closed;
}

// One request on a connection of its own; status code and milliseconds.
std::pair<int, double> statusRequest(std::uint16_t port, const std::string& target) {
  auto started = Clock::now();
  int fd = connectLoopback(port);
  if (fd < 0) return {0, 0};
  // Bounds each recv at 10 seconds, not the whole answer.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[8192];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, got);
  }
  ::close(fd);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  // In "HTTP/1.1 200" the code is characters 9 to 11, so an answer under 12 bytes has none and
  // gives 0.
  int code = answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
  return {code, ms};
}

}  // namespace

HalfOpenResult holdHalfOpen(const HalfOpenOptions& options) {
  HalfOpenResult result;
  const std::string start = "GET /stat HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: half-open\r\n";
  std::vector<int> crowd;
  for (int i = 0; i < options.connections; ++i) {
    int fd = connectLoopback(options.port);
    if (fd < 0) break;  // out of descriptors or ports: as many as this machine allows
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    crowd.push_back(fd);
  }
  const auto opened = Clock::now();
  result.opened = static_cast<int>(crowd.size());
  std::this_thread::sleep_for(200ms);  // the agent has taken (or shed) them all
  result.closedAtOnce = countClosed(crowd);
  result.fdsDuring = descriptorsOf(options.pid);
  result.rssDuringKib = rssOf(options.pid);
  auto [code, ms] = statusRequest(options.port, options.statusTarget);
  result.statusCode = code;
  result.statusMs = ms;

  if (options.hold > 0ms) {
    // The hold runs from the opening, so the 200 ms pause and the status request count towards it.
    std::this_thread::sleep_until(opened + options.hold);
    result.fdsHeld = descriptorsOf(options.pid);
    result.rssHeldKib = rssOf(options.pid);
    result.closedByAgent = countClosed(crowd);
  }
  for (int fd : crowd) ::close(fd);
  // Gives the agent a second to notice the closes before the last readings.
  std::this_thread::sleep_for(1s);
  result.fdsReleased = descriptorsOf(options.pid);
  result.rssReleasedKib = rssOf(options.pid);
  return result;
}

}  // namespace bvbench
