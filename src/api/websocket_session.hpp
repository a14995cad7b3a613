#pragma once
// The WebSocket end of a session, for server.cpp alone (the one translation
// unit that sees Beast): a request whose handler asked for a WebSocket is
// upgraded, over the plain or the TLS stream, and the handler runs on it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <string>

#include "api/context.hpp"
#include "api/tls_stream.hpp"

namespace bv::api {

// Closing a WebSocket over TLS leaves TLS and TCP to the session's own
// ending, which closes them as after any answer.
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  boost::asio::post(
      stream.get_executor(),
      boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::beast::error_code()));
}
inline void teardown(boost::beast::role_type, TlsStream&, boost::beast::error_code& error) {
  error = {};
}

// What a client may send in one message: it is read only to be dropped.
inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024;

template <class Stream>
class BeastWebSocket final : public WebSocket {
 public:
  // `handshakeLimit` bounds the opening and the closing handshake.
  BeastWebSocket(Stream& stream, std::chrono::milliseconds handshakeLimit)
      : ws_(stream), handshakeLimit_(handshakeLimit) {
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
    // The TCP side's own deadline bounds the teardown after the handshake.
    boost::beast::get_lowest_layer(ws_).expires_after(handshakeLimit_);
    co_await ws_.async_close(static_cast<boost::beast::websocket::close_code>(code),
                             boost::asio::use_awaitable);
  }

 private:
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::beast::websocket::stream<Stream&> ws_;
  std::chrono::milliseconds handshakeLimit_;
};

// Upgrades the connection and runs `handler` on it until the WebSocket ends.
template <class Stream, class Body, class Fields>
boost::asio::awaitable<void> serveWebSocket(
    Stream& stream, const boost::beast::http::request<Body, Fields>& request,
    const WebSocketHandler& handler, std::chrono::milliseconds handshakeLimit) {
  BeastWebSocket<Stream> webSocket(stream, handshakeLimit);
  if (!co_await webSocket.accept(request)) co_return;
  co_await handler(webSocket);
}

}  // namespace bv::api
