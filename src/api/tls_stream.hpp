#pragma once
// A TLS connection of the TLS module as a stream Beast can read and write
// (AsyncReadStream, AsyncWriteStream, with the TCP stream as its next
// layer for deadlines). Each operation's handler crosses to the module
// behind tls::Completion and is resumed on its own executor.

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <span>
#include <vector>

#include "tls/port.hpp"

namespace bv::api {

// The first buffer of a sequence that holds anything: the streams behind
// virtual calls move one buffer per operation, and a read may fill less
// than it is given.
template <class Buffer, class Buffers>
Buffer firstOf(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    Buffer buffer(*it);
    if (buffer.size() > 0) return buffer;
  }
  return Buffer();
}

// `withBytes`: the handler takes the byte count after the error.
template <class Handler, class Executor, bool withBytes>
class HandlerCompletion final : public tls::Completion {
 public:
  HandlerCompletion(Handler handler, Executor fallback)
      : handler_(std::move(handler)), fallback_(std::move(fallback)) {}

  // What a write hands over: kept here, which lives as long as the operation.
  std::vector<boost::asio::const_buffer> buffers;

  void complete(const boost::beast::error_code& error, std::size_t bytes) override {
    auto executor = boost::asio::get_associated_executor(handler_, fallback_);
    if constexpr (withBytes) {
      boost::asio::dispatch(executor,
                            boost::beast::bind_front_handler(std::move(handler_), error, bytes));
    } else {
      boost::asio::dispatch(executor, boost::beast::bind_front_handler(std::move(handler_), error));
    }
  }

 private:
  Handler handler_;
  Executor fallback_;
};

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit TlsStream(std::unique_ptr<tls::Connection> connection)
      : connection_(std::move(connection)) {}

  executor_type get_executor() noexcept { return next_layer().get_executor(); }
  next_layer_type& next_layer() noexcept { return connection_->transport(); }

  template <class Token>
  auto async_handshake(boost::asio::const_buffer received, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer received) {
          connection_->handshake(received, completion(std::move(handler)));
        },
        token, received);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) {
          connection_->readSome(into, completion(std::move(handler)));
        },
        token, firstOf<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          auto done = completion(std::move(handler));
          done->buffers.assign(boost::asio::buffer_sequence_begin(buffers),
                               boost::asio::buffer_sequence_end(buffers));
          std::span<const boost::asio::const_buffer> from(done->buffers);
          connection_->writeSome(from, std::move(done));
        },
        token, buffers);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
        [this](auto handler) {
          connection_->shutdown(completion<false>(std::move(handler)));
        },
        token);
  }

 private:
  template <bool withBytes = true, class Handler>
  auto completion(Handler handler) {
    return std::make_unique<HandlerCompletion<Handler, executor_type, withBytes>>(
        std::move(handler), get_executor());
  }

  std::unique_ptr<tls::Connection> connection_;
};

}  // namespace bv::api
