#pragma once
// The WebSocket end of a session, for server.cpp alone (the one translation
// unit that sees Beast): a request whose handler asked for a WebSocket is
// upgraded, over the plain or the TLS stream, and the handler runs on it.
//
// Beast's WebSocket code is built once, over a stream whose reads and
// writes go through virtual calls to the connection's own stream: built
// for each stream type, it doubled the agent's code for a route that runs
// one test at a time, and a larger executable is a larger resident agent
// (docs/benchmarks.md).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <string>

#include "api/context.hpp"
#include "api/tls_stream.hpp"

namespace bv::api {

// Reads and writes of some stream, behind virtual calls; each operation's
// handler crosses behind tls::Completion, as the TLS stream's do, and is
// resumed on its own executor.
class ErasedStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  virtual ~ErasedStream() = default;
  virtual executor_type get_executor() = 0;
  // Closes the connection's socket at once (a WebSocket that failed).
  virtual void closeSocket() = 0;

  // Only the first buffer that holds anything is read into or written
  // from: a read or write may always do less than it is given, and Beast's
  // composed operations go on with the rest.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) {
          readSome(into, completion(std::move(handler)));
        },
        token, firstOf<boost::asio::mutable_buffer>(buffers));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer from) {
          writeSome(from, completion(std::move(handler)));
        },
        token, firstOf<boost::asio::const_buffer>(buffers));
  }

 protected:
  virtual void readSome(boost::asio::mutable_buffer into, tls::CompletionPtr done) = 0;
  virtual void writeSome(boost::asio::const_buffer from, tls::CompletionPtr done) = 0;

 private:
  template <class Handler>
  tls::CompletionPtr completion(Handler handler) {
    return std::make_unique<HandlerCompletion<Handler, executor_type, true>>(std::move(handler),
                                                                             get_executor());
  }
};

template <class Stream>
class ErasedStreamOf final : public ErasedStream {
 public:
  explicit ErasedStreamOf(Stream& stream) : stream_(stream) {}
  executor_type get_executor() override { return stream_.get_executor(); }
  void closeSocket() override {
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(stream_).socket().close(ignored);
  }

 private:
  void readSome(boost::asio::mutable_buffer into, tls::CompletionPtr done) override {
    stream_.async_read_some(
        into, [done = std::move(done)](boost::beast::error_code error, std::size_t bytes) {
          done->complete(error, bytes);
        });
  }
  void writeSome(boost::asio::const_buffer from, tls::CompletionPtr done) override {
    stream_.async_write_some(
        from, [done = std::move(done)](boost::beast::error_code error, std::size_t bytes) {
          done->complete(error, bytes);
        });
  }
  Stream& stream_;
};

// How Beast closes the stream of a WebSocket that failed.
inline void beast_close_socket(ErasedStream& stream) { stream.closeSocket(); }

// Closing the WebSocket leaves the connection's stream to the session's own
// ending, which closes it (TLS, then TCP) as after any answer.
template <class Handler>
void async_teardown(boost::beast::role_type, ErasedStream& stream, Handler&& handler) {
  boost::asio::post(
      stream.get_executor(),
      boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::beast::error_code()));
}
inline void teardown(boost::beast::role_type, ErasedStream&, boost::beast::error_code& error) {
  error = {};
}

// What a client may send in one message: it is read only to be dropped.
inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024;

class BeastWebSocket final : public WebSocket {
 public:
  // `transport`: the connection's TCP stream, whose deadline bounds the
  // closing; `handshakeLimit` bounds the opening and the closing handshake.
  BeastWebSocket(ErasedStream& stream, boost::beast::tcp_stream& transport,
                 std::chrono::milliseconds handshakeLimit)
      : ws_(stream), transport_(transport), handshakeLimit_(handshakeLimit) {
    namespace websocket = boost::beast::websocket;
    websocket::stream_base::timeout timeouts{handshakeLimit, websocket::stream_base::none(), false};
    ws_.set_option(timeouts);
    // No Server field: the agent names no library to its callers.
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.erase(boost::beast::http::field::server);
    }));
    ws_.read_message_max(kWebSocketMessageLimit);
  }

  // The 101 answer to `request`, or Beast's refusal of a malformed one
  // (then false: the connection ends).
  template <class Body, class Fields>
  boost::asio::awaitable<bool> accept(const boost::beast::http::request<Body, Fields>& request) {
    auto [error] = co_await ws_.async_accept(request, kTuple);
    co_return !error;
  }

  boost::asio::awaitable<void> sendText(std::string text) override {
    ws_.text(true);
    co_await ws_.async_write(boost::asio::buffer(text), boost::asio::use_awaitable);
  }

  boost::asio::awaitable<void> readUntilClosed() override {
    boost::beast::flat_buffer dropped;
    for (;;) {
      auto [error, size] = co_await ws_.async_read(dropped, kTuple);
      if (error) co_return;
      dropped.consume(size);
    }
  }

  boost::asio::awaitable<void> close(std::uint16_t code) override {
    // A client that never answers the close is not waited for beyond this.
    transport_.expires_after(handshakeLimit_);
    co_await ws_.async_close(static_cast<boost::beast::websocket::close_code>(code),
                             boost::asio::use_awaitable);
  }

 private:
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  // No permessage-deflate: messages of a few dozen bytes, and less code.
  boost::beast::websocket::stream<ErasedStream&, false> ws_;
  boost::beast::tcp_stream& transport_;
  std::chrono::milliseconds handshakeLimit_;
};

// Upgrades the connection and runs `handler` on it until the WebSocket ends.
// Cold, as the throughput tests are (nettest/iperf3/client.hpp).
template <class Stream, class Body, class Fields>
[[gnu::cold]] boost::asio::awaitable<void> serveWebSocket(
    Stream& stream, const boost::beast::http::request<Body, Fields>& request,
    const WebSocketHandler& handler, std::chrono::milliseconds handshakeLimit) {
  ErasedStreamOf<Stream> erased(stream);
  BeastWebSocket webSocket(erased, boost::beast::get_lowest_layer(stream), handshakeLimit);
  if (!co_await webSocket.accept(request)) co_return;
  co_await handler(webSocket);
}

}  // namespace bv::api
