#pragma once
// What a handler works on: the request, the handler chain with the place of
// the running handler, and the response being built. Free of Beast so the
// handlers compile fast and can be tested without a socket.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/routing.hpp"
#include "common/conf.hpp"
#include "nettest/shared.hpp"

namespace boost::asio {
class thread_pool;
}

namespace bv::metrics {
class MountPointFilter;
}

namespace bv::api {

using Header = std::pair<std::string, std::string>;

// ASCII case-insensitive equality, as header names compare.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;  // raw request target, as sent
  std::string path;    // percent-decoded path, without the query
  std::string rawQuery;
  bool hasQuery = false;
  std::string version = "HTTP/1.1";
  std::vector<Header> headers;  // in arrival order
  // Whether the client has closed its side of the connection since; unset
  // where there is no connection (tests): never.
  std::function<bool()> clientGone;

  // First value of a header, name compared without regard to case; "" when absent.
  std::string_view header(std::string_view name) const;
};

// A connection after the WebSocket upgrade, as a handler sees it. Only
// text messages go out; what the client sends is read and dropped.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // One text message. Throws (boost::system::system_error) when it cannot
  // go: the client has gone.
  virtual boost::asio::awaitable<void> sendText(std::string text) = 0;
  // Returns once the client has closed or gone away, or after close().
  virtual boost::asio::awaitable<void> readUntilClosed() = 0;
  // The closing handshake, with 1000 (normal) or 1011 (the server failed);
  // bounded in time. Throws as sendText.
  virtual boost::asio::awaitable<void> close(std::uint16_t code) = 0;
};
// Runs on the connection after the upgrade, until the WebSocket ends.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocket&)>;

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  bool written = false;  // the head (and body) are decided and go out as they are
  bool compressible = false;  // may go out gzip-compressed to a client that asks for it
  // Set, the connection becomes a WebSocket: the session accepts the
  // request's upgrade and hands the socket to this handler; the status,
  // headers and body above are not sent.
  WebSocketHandler webSocket;

  bool hasHeader(std::string_view name) const;
  void setHeader(std::string name, std::string value);
};

// Services the handlers reach: the configuration, the pool for work that
// must stay off the loop threads, what the network tests share, and the
// mount points /metrics leaves out (compiled once from the configuration).
// All outlive every request.
struct Services {
  const CONF& conf;
  boost::asio::thread_pool& blocking;
  nettest::Shared& netTests;
  const metrics::MountPointFilter& metricsExcluded;
};

class Context;
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

struct NamedHandler {
  std::string name;  // shown in the recovery log's call chain
  Handler run;
};

class Context {
 public:
  // The request must outlive the context.
  Context(const Request& request, const Services& services, const std::vector<NamedHandler>& chain);

  const Request& request() const { return request_; }
  Response& response() { return response_; }
  const Services& services() const { return services_; }

  // Query value by the agent's rules: first value, "" when absent.
  std::string query(std::string_view key) const { return query_.get(key); }
  std::string_view header(std::string_view name) const { return request_.header(name); }
  // The client has gone away: a long handler may stop, as nobody will read
  // its answer.
  bool clientGone() const { return request_.clientGone && request_.clientGone(); }

  // Runs the rest of the chain, then returns to the caller.
  boost::asio::awaitable<void> next();
  // No later handler of the chain runs.
  void abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }

  // "recovery > checkKey > Stat": the handlers entered so far.
  std::string callChain() const;

 private:
  const Request& request_;
  Response response_;
  const Services& services_;
  QueryValues query_;
  const std::vector<NamedHandler>& chain_;
  size_t nextIndex_ = 0;
  bool aborted_ = false;
};

}  // namespace bv::api
