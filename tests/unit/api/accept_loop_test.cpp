// The accepting loop against real loopback connections, with the failures
// that used to end it for good (an exception while a connection is handed
// over) injected where connections are handed over.

#include "api/accept_loop.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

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
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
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

}  // namespace
}  // namespace bv::api
