// The accepting loop against real loopback connections, with the failures
// that used to end it for good (an exception while a connection is handed
// over) injected where connections are handed over.

#include "api/accept_loop.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/output.hpp"
#include "unit/common/channels.hpp"

namespace bv::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

enum class Offer { kTaken, kAdmitThrows, kPushThrows, kPastTheCap };

// Does to the n-th connection (from 0) what `script` says; takes the rest.
class ScriptedSink final : public ConnectionSink {
 public:
  explicit ScriptedSink(std::map<int, Offer> script) : script_(std::move(script)) {}

  bool admit() override {
    const Offer offer = current();
    if (offer == Offer::kAdmitThrows) {
      offered_.fetch_add(1);
      throw std::runtime_error("injected failure");
    }
    if (offer == Offer::kPastTheCap) offered_.fetch_add(1);
    return offer != Offer::kPastTheCap;
  }
  void push(tcp::socket socket) override {
    const Offer offer = current();
    offered_.fetch_add(1);
    if (offer == Offer::kPushThrows) throw std::bad_alloc();
    std::lock_guard lock(mutex_);
    taken_.push_back(std::move(socket));
  }
  int offered() const { return offered_.load(); }
  size_t taken() {
    std::lock_guard lock(mutex_);
    return taken_.size();
  }

 private:
  Offer current() const {
    auto found = script_.find(offered_.load());
    return found == script_.end() ? Offer::kTaken : found->second;
  }

  const std::map<int, Offer> script_;
  std::atomic<int> offered_{0};
  std::mutex mutex_;
  std::vector<tcp::socket> taken_;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the agent's side has closed the connection within `limit`.
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

bool waitUntil(const std::function<bool()>& condition) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(2ms)) {
    if (condition()) return true;
  }
  return false;
}

TEST(AcceptLoop, AcceptingSurvivesFailuresThatCostOneConnectionEach) {
  asio::io_context context(1);  // first: the sockets below are bound to it
  ScriptedSink sink({{1, Offer::kAdmitThrows}, {2, Offer::kPushThrows}, {4, Offer::kPastTheCap}});
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.non_blocking(true);
  const int port = acceptor.local_endpoint().port();
  std::atomic<bool> ended{false};
  asio::co_spawn(context, acceptLoop(acceptor, context.get_executor(), sink),
                 [&ended](std::exception_ptr) { ended = true; });
  testing::internal::CaptureStderr();
  std::thread accepting([&context] { context.run(); });

  constexpr int kConnections = 6;
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(connectTo(port));
    ASSERT_GE(clients.back(), 0) << i;
    ASSERT_TRUE(waitUntil([&] { return sink.offered() == i + 1; })) << "connection " << i;
  }
  context.stop();
  accepting.join();
  const std::string logged = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(ended);
  EXPECT_EQ(sink.taken(), 3u);
  for (int i : {1, 2, 4}) EXPECT_TRUE(closedByPeer(clients[i], 5s)) << "connection " << i;
  for (int i : {0, 3, 5}) EXPECT_FALSE(closedByPeer(clients[i], 0ms)) << "connection " << i;
  const std::regex expected(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d accepting a connection failed: injected failure\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d accepting a connection failed: std::bad_alloc\n)");
  EXPECT_TRUE(std::regex_match(logged, expected)) << logged;
  for (int fd : clients) ::close(fd);
}

// A failure that repeats at every pause (running out of descriptors) gets a
// line at once, then one per interval with the count of those between; a
// new reason, or accepting again, says how many went unlogged first.
TEST(AcceptLoop, PausesAreLoggedAtOnceThenAtMostOncePerInterval) {
  using Clock = PauseLog::Clock;
  const Clock::time_point t0{};
  const auto at = [&](std::chrono::milliseconds offset) { return t0 + offset; };
  const std::string emfile = "accepting a connection failed: too many open files";
  const std::string nomem = "accepting a connection failed: std::bad_alloc";
  struct Step {
    std::string reason;  // empty: a connection accepted
    std::chrono::milliseconds at;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {"too many open files", 1s, {emfile}},
      {"too many open files", 1100ms, {}},
      {"too many open files", 1200ms, {}},
      {"too many open files", 1s + kPauseLogInterval, {emfile + " (repeated 2 times since its last line)"}},
      {"too many open files", 2s + kPauseLogInterval, {}},
      {"std::bad_alloc", 3s + kPauseLogInterval, {emfile + " (repeated 1 time since its last line)", nomem}},
      {"std::bad_alloc", 4s + kPauseLogInterval, {}},
      {"", 5s + kPauseLogInterval, {nomem + " (repeated 1 time since its last line)"}},
      {"", 6s + kPauseLogInterval, {}},
      {"std::bad_alloc", 7s + kPauseLogInterval, {}},
  };
  PauseLog log;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    auto lines = step.reason.empty() ? log.accepted() : log.failed(step.reason, at(step.at));
    EXPECT_EQ(lines, step.lines) << "step " << i;
  }
}

// Standard error into a pipe this test reads, for the lines the loop writes
// while it runs.
class StderrPipe {
 public:
  StderrPipe() : saved_(::dup(STDERR_FILENO)), drainer_((::dup2(pipe_.writeEnd(), STDERR_FILENO), pipe_.readEnd())) {}
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    pipe_.closeWriteEnd();
    drainer_.finish();
  }
  testsupport::Drainer& lines() { return drainer_; }

 private:
  testsupport::Channel pipe_{testsupport::ChannelKind::kPipe};
  const int saved_;
  testsupport::Drainer drainer_;
};

// Out of descriptors, the loop pauses and says why; once descriptors are
// there again, the waiting connection is taken.
TEST(AcceptLoop, RunningOutOfDescriptorsIsLoggedAndOutlived) {
  asio::io_context context(1);
  ScriptedSink sink({});
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.non_blocking(true);
  const int port = acceptor.local_endpoint().port();
  StderrPipe logged;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(::fcntl(client, F_DUPFD_CLOEXEC, 0));  // the lowest free number
  ::close(static_cast<int>(none.rlim_cur));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(client, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  asio::co_spawn(context, acceptLoop(acceptor, context.get_executor(), sink), asio::detached);
  std::thread accepting([&context] { context.run(); });
  const bool said = logged.lines().waitFor("accepting a connection failed: too many open files\n", 30s);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const bool taken = waitUntil([&] { return sink.taken() == 1; });
  context.stop();
  accepting.join();
  ::close(client);

  EXPECT_TRUE(connected);
  EXPECT_TRUE(said) << logged.lines().text();
  EXPECT_TRUE(taken);
  const std::regex expected(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d accepting a connection failed: too many open files\n)"
      R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d accepting a connection failed: too many open files)"
      R"( \(repeated \d+ times? since its last line\)\n)?)");
  EXPECT_TRUE(std::regex_match(logged.lines().text(), expected)) << logged.lines().text();
}

// Should accepting end all the same, the process ends with status 1, and
// its last line is out first: on a terminal too, which takes no line at
// once (so it goes through the writer), and not waited for beyond the
// drain limit on one nobody reads.
TEST(AcceptLoop, TheEndOfAcceptingIsWrittenOutThenTheProcessEnds) {
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "stalled");
    testsupport::Channel terminal(testsupport::ChannelKind::kTerminal);
    // Output stopped, as by Ctrl-S: every write to it waits.
    if (!reading) {
      ASSERT_EQ(::tcflow(terminal.writeEnd(), TCOOFF), 0);
    }
    // The child starts the writer of its own: none runs in this process.
    const auto began = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(terminal.writeEnd(), STDERR_FILENO);
      OutputThread output(STDOUT_FILENO, STDERR_FILENO);
      acceptingEnded(std::make_exception_ptr(std::runtime_error("injected end")));
    }
    terminal.closeWriteEnd();
    std::optional<testsupport::Drainer> drainer;
    if (reading) drainer.emplace(terminal.readEnd());
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    if (reading) {
      drainer->finish();  // the terminal's end: EIO once the child is gone
      EXPECT_TRUE(std::regex_match(
          drainer->text(),
          std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d accepting ended: injected end\n)")))
          << drainer->text();
    } else {
      EXPECT_GE(took, OutputThread::drainLimit);
    }
  }
}

}  // namespace
}  // namespace bv::api
