/*
 * Drives HTTP load from one thread over non-blocking sockets and epoll. The pump loop waits for
 * events, and handle passes each to the step for its connection's state: connected, send, receive
 * and then answered, which sends the next request or closes. An event carries its connection's
 * index in connections_, so that vector must keep its size and order during a run. In a closed
 * loop connected starts the first request; in a burst run does so, once no connect is pending.
 * Failures go through fail, except a socket that can't be created.
 */
#include "load/http_load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "load/response_parser.hpp"

namespace bvbench {
namespace {

using Clock = std::chrono::steady_clock;

// Ready means connected with no request under way; the connections of a burst rest there until the
// others have connected or failed.
enum class State { Closed, Connecting, Ready, Sending, Receiving };

struct Connection {
  int fd = -1;
  State state = State::Closed;
  size_t sent = 0;
  Clock::time_point sentAt;
  std::string received;
  ResponseParser parser;
};

// Built once and sent unchanged for every request of the run. The last CRLF is the blank line that
// ends the head, so the extra headers must come without line ends of their own.
std::string requestText(const LoadOptions& options) {
  std::string text = "GET " + options.target + " HTTP/1.1\r\nHost: " + options.address + ":" +
                     std::to_string(options.port) + "\r\nUser-Agent: brisvane-load\r\n";
  for (const std::string& header : options.headers) text += header + "\r\n";
  return text + "\r\n";
}

// One object serves one run: run() moves the result out and started_ is not set back. The options
// are held by reference and must outlive the object.
class LoadRun {
 public:
  explicit LoadRun(const LoadOptions& options)
      : options_(options),
        request_(requestText(options)),
        connections_(static_cast<size_t>(std::max(1, options.connections))),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

  ~LoadRun() {
    for (Connection& connection : connections_) closeConnection(connection);
    ::close(epoll_);
  }

  LoadResult run() {
    start_ = Clock::now();
    stopSending_ = start_ + options_.duration;
    if (options_.burst || options_.spread.count() == 0) {
      for (Connection& connection : connections_) open(connection);
      // Marks them all as started, so that startDue opens none a second time.
      started_ = connections_.size();
    }
    if (options_.burst) {
      // Set before the connects are awaited, so one timeout covers both the connecting and the
      // answers of a burst.
      hardStop_ = start_ + options_.timeout;
      pump([&] { return connecting() == 0; });
      for (Connection& connection : connections_) {
        if (connection.state == State::Ready) startRequest(connection);
      }
    } else {
      hardStop_ = stopSending_ + options_.timeout;
    }
    // With spread starts there can be moments with nothing in flight before the sending time is
    // over, so a closed loop also has to wait for stopSending_.
    pump([&] { return inFlight() == 0 && (options_.burst || Clock::now() >= stopSending_); });
    // Whatever is still connecting, sending or receiving here was cut off by hardStop_.
    for (Connection& connection : connections_) {
      if (connection.state != State::Closed && connection.state != State::Ready) ++result_.timedOut;
    }
    result_.elapsedSeconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return std::move(result_);
  }

 private:
  size_t connecting() const {
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
        [](const Connection& c) { return c.state == State::Connecting; }));
  }

  size_t inFlight() const {
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
        [](const Connection& c) {
          return c.state == State::Connecting || c.state == State::Sending ||
                 c.state == State::Receiving;
        }));
  }

  // False throughout a burst, which is why fail and answered neither reopen nor repeat there.
  bool sending() const { return !options_.burst && Clock::now() < stopSending_; }

  template <class Done>
  void pump(Done done) {
    std::vector<epoll_event> events(1024);
    while (!done()) {
      auto now = Clock::now();
      if (now >= hardStop_) return;
      startDue(now);
      // The wait is the shortest of the times to the next thing to do. With 13 s to the hard stop
      // and 3 s of sending left it is about 3001 ms, which the clamp cuts to 100; while spread
      // starts are due it is 1 ms. The lower bound of 1 keeps a remainder that rounds to 0 from
      // spinning.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(hardStop_ - now);
      if (sending()) {
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  stopSending_ - now) + std::chrono::milliseconds(1));
      }
      if (started_ < connections_.size()) wait = std::min(wait, std::chrono::milliseconds(1));
      int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(std::clamp<long>(wait.count(), 1, 100)));
      for (int i = 0; i < count; ++i) {
        handle(connections_[events[i].data.u32], events[i].events);
      }
    }
  }

  // Spread starts: connection i begins at i/n of the spread.
  void startDue(Clock::time_point now) {
    if (!sending()) return;
    const double n = static_cast<double>(connections_.size());
    // With 4 connections over 1000 ms the starts fall at 0, 250, 500 and 750 ms. The loop opens
    // several at once if the thread has fallen behind.
    while (started_ < connections_.size() &&
           now - start_ >= options_.spread * (static_cast<double>(started_) / n)) {
      open(connections_[started_++]);
    }
  }

  void open(Connection& connection) {
    // Drops the old answer bytes and parser state. The old descriptor must be closed already,
    // because this assignment forgets it.
    connection = Connection{};
    connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) {
      // Does not go through fail, which would call open again at once; the connection stays
      // Closed.
      ++result_.failedConnect;
      return;
    }
    int one = 1;
    ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(options_.port);
    ::inet_pton(AF_INET, options_.address.c_str(), &peer.sin_addr);
    int done = ::connect(connection.fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    // EINPROGRESS is the normal result of a non-blocking connect; the outcome arrives later as an
    // event.
    if (done != 0 && errno != EINPROGRESS) {
      fail(connection, result_.failedConnect);
      return;
    }
    connection.state = State::Connecting;
    epoll_event event{EPOLLOUT | EPOLLIN, {}};
    event.data.u32 = static_cast<std::uint32_t>(&connection - connections_.data());
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd, &event);
  }

  // Replaces the whole set of awaited events. Epoll is level-triggered here, so EPOLLOUT left on
  // for an idle, writable socket would wake the loop without end.
  void watch(Connection& connection, std::uint32_t what) {
    epoll_event event{what, {}};
    event.data.u32 = static_cast<std::uint32_t>(&connection - connections_.data());
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
  }

  void closeConnection(Connection& connection) {
    if (connection.fd >= 0) ::close(connection.fd);
    connection.fd = -1;
    connection.state = State::Closed;
  }

  // Counts the failure; a closed loop goes on with a fresh connection.
  void fail(Connection& connection, std::uint64_t& counter) {
    ++counter;
    closeConnection(connection);
    if (sending()) open(connection);
  }

  void handle(Connection& connection, std::uint32_t events) {
    switch (connection.state) {
      case State::Connecting: return connected(connection);
      case State::Sending: return send(connection);
      case State::Receiving: return receive(connection);
      case State::Ready:
        // No request is out, so readable here means that the server closed or spoke unasked.
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) fail(connection, result_.failedTransfer);
        return;
      case State::Closed: return;
    }
  }

  void connected(Connection& connection) {
    // The event comes for a refused connect as well as for a good one; only SO_ERROR tells them
    // apart.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(connection, result_.failedConnect);
    connection.state = State::Ready;
    watch(connection, EPOLLIN);
    if (!options_.burst) startRequest(connection);
  }

  void startRequest(Connection& connection) {
    connection.sent = 0;
    // Taken before the first byte goes out, so the latency includes sending but not connecting.
    connection.sentAt = Clock::now();
    connection.state = State::Sending;
    send(connection);
  }

  void send(Connection& connection) {
    while (connection.sent < request_.size()) {
      ssize_t n = ::send(connection.fd, request_.data() + connection.sent,
                         request_.size() - connection.sent, MSG_NOSIGNAL);
      // The socket buffer is full: sent keeps the position, and the next writable event resumes
      // from there.
      if (n < 0 && errno == EAGAIN) return watch(connection, EPOLLIN | EPOLLOUT);
      if (n < 0) return fail(connection, result_.failedTransfer);
      connection.sent += static_cast<size_t>(n);
    }
    connection.state = State::Receiving;
    connection.parser = ResponseParser{};
    watch(connection, EPOLLIN);
  }

  void receive(Connection& connection) {
    char buffer[65536];
    bool peerClosed = false;
    // Reads until the socket is empty. A close is only noted, since the bytes before it may
    // complete the answer.
    for (;;) {
      ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        connection.received.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) peerClosed = true;
      if (n < 0 && errno != EAGAIN) return fail(connection, result_.failedTransfer);
      break;
    }
    // The parser is given all bytes gathered since the start of this answer, not just the new
    // ones.
    auto outcome = connection.parser.feed(connection.received);
    if (outcome == ResponseParser::Outcome::Malformed) {
      return fail(connection, result_.failedTransfer);
    }
    if (outcome == ResponseParser::Outcome::NeedMore) {
      if (peerClosed) fail(connection, result_.failedTransfer);
      return;
    }
    answered(connection, peerClosed);
  }

  void answered(Connection& connection, bool peerClosed) {
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - connection.sentAt).count();
    if (connection.parser.status() == 200) {
      result_.latenciesMs.push_back(ms);
    } else {
      ++result_.failedStatus;
    }
    result_.answerBytes += connection.parser.consumed();
    // Removes just this answer; bytes beyond it stay in the buffer.
    connection.received.erase(0, connection.parser.consumed());
    bool reusable = !peerClosed && !connection.parser.closeAfter();
    // Past the sending time, or in a burst, the answer is already counted and the connection has
    // no more work.
    if (!sending()) return closeConnection(connection);
    if (!reusable) {
      closeConnection(connection);
      return open(connection);
    }
    startRequest(connection);
  }

  const LoadOptions& options_;
  const std::string request_;
  std::vector<Connection> connections_;
  int epoll_;
  LoadResult result_;
  Clock::time_point start_, stopSending_, hardStop_;
  size_t started_ = 0;
};

}  // namespace

LoadResult runLoad(const LoadOptions& options) { return LoadRun(options).run(); }

// Raising the soft limit up to the hard one needs no privilege. If it fails, the old limit stays.
void raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace bvbench
