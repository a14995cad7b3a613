// The module's side of tls/port.hpp: Beast's SSL stream over the agent's
// TCP stream, and the module's entry point.

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/ssl.hpp>

#include "tls/build_stamp.hpp"
#include "tls/openssl/certificates.hpp"
#include "tls/port.hpp"

namespace bv::tls {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using SslStream = beast::ssl_stream<beast::tcp_stream>;

// TLS's own errors, whatever OpenSSL called them, as the one the agent knows.
beast::error_code translated(const beast::error_code& error) {
  if (error.category() == asio::error::get_ssl_category() ||
      error.category() == asio::ssl::error::get_stream_category()) {
    return tlsFailure();
  }
  return error;
}

class SslConnection final : public Connection {
 public:
  SslConnection(beast::tcp_stream&& transport, std::shared_ptr<Context> context)
      : context_(std::move(context)), stream_(std::move(transport), *context_) {}

  beast::tcp_stream& transport() override { return beast::get_lowest_layer(stream_); }

  // On the stream's executor, which is the serving loop. The byte count
  // may be left out: Beast (Boost 1.81) checks the buffered handshake's
  // handler as if it took none.
  auto finish(CompletionPtr done) {
    return asio::bind_executor(stream_.get_executor(),
                               [done = std::move(done)](const beast::error_code& error,
                                                        std::size_t bytes = 0) {
                                 done->complete(translated(error), bytes);
                               });
  }

  void handshake(asio::const_buffer received, CompletionPtr done) override {
    stream_.async_handshake(asio::ssl::stream_base::server, received, finish(std::move(done)));
  }
  void readSome(asio::mutable_buffer into, CompletionPtr done) override {
    stream_.async_read_some(into, finish(std::move(done)));
  }
  void writeSome(std::span<const asio::const_buffer> from, CompletionPtr done) override {
    stream_.async_write_some(from, finish(std::move(done)));
  }
  void shutdown(CompletionPtr done) override {
    stream_.async_shutdown(finish(std::move(done)));
  }

 private:
  std::shared_ptr<Context> context_;  // outlives the stream that uses it
  SslStream stream_;
};

class SslPort final : public Port {
 public:
  explicit SslPort(std::unique_ptr<Certificates> certificates)
      : certificates_(std::move(certificates)) {}
  void watch() override { certificates_->watch(); }
  std::unique_ptr<Connection> connect(beast::tcp_stream&& transport) override {
    return std::make_unique<SslConnection>(std::move(transport), certificates_->current());
  }

 private:
  std::unique_ptr<Certificates> certificates_;
};

}  // namespace
}  // namespace bv::tls

extern "C" [[gnu::visibility("default")]] const char* brisvane_tls_build_stamp() {
  return bv::tls::kBuildStamp;
}

extern "C" [[gnu::visibility("default")]] void brisvane_tls_open_port(
    const bv::TLSConf* files, std::unique_ptr<bv::tls::Port>* port, std::string* error) {
  auto opened = bv::tls::Certificates::open(*files);
  if (!opened.ok()) {
    *error = opened.error().message;
    return;
  }
  *port = std::make_unique<bv::tls::SslPort>(std::move(*opened));
}
