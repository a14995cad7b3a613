#pragma once
// The TLS side of the port as the agent sees it, without OpenSSL. Its one
// implementation lives in the TLS module (tls/openssl), which alone links
// libssl and libcrypto: a dynamically linked agent loads it only when the
// configuration names a pair (see module.hpp), so that an agent without
// `tls`, and every statfs helper, maps no TLS library at all.
//
// The module and the agent are built together from one tree and share
// Asio's and Beast's types across this line; the build stamp
// (build_stamp.hpp) keeps a module of another build out.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <span>
#include <string>

#include "common/conf.hpp"

namespace bv::tls {

// The end of one operation: called once, on the serving loop, never from
// within the call that started the operation.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(const boost::beast::error_code& error, std::size_t bytes) = 0;
};
using CompletionPtr = std::unique_ptr<Completion>;

// What a connection's operations end with when the client broke TLS itself:
// a failed handshake, a record that does not decrypt, a close without TLS's
// close. Nothing can be answered on that connection any more. Compared by
// value, so it means the same on both sides of the module's line.
inline boost::beast::error_code tlsFailure() {
  return make_error_code(boost::system::errc::protocol_error);
}

// One TLS connection over an accepted TCP stream, which it owns. Deadlines
// are set on `transport()`; an expiry fails the operation under way.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual boost::beast::tcp_stream& transport() = 0;
  // `received`: the bytes already read from the transport, the start of the
  // ClientHello. Completes with how many of them the handshake used.
  virtual void handshake(boost::asio::const_buffer received, CompletionPtr done) = 0;
  virtual void readSome(boost::asio::mutable_buffer into, CompletionPtr done) = 0;
  // `from` and what it points at stay valid until `done` is called.
  virtual void writeSome(std::span<const boost::asio::const_buffer> from, CompletionPtr done) = 0;
  // TLS's close; the transport stays open.
  virtual void shutdown(CompletionPtr done) = 0;
};

// The pair in service and its renewal (see tls/openssl/certificates.hpp).
class Port {
 public:
  virtual ~Port() = default;
  // Starts looking after the files, on a thread of the module's own.
  virtual void watch() = 0;
  // A connection with the pair in service at this moment.
  virtual std::unique_ptr<Connection> connect(boost::beast::tcp_stream&& transport) = 0;
};

// The module's entry points. The first is C through and through, so that
// a module of another build is told apart before anything of C++ crosses.
// With the second, on success `port` is set; otherwise `error` holds the
// line for the operator.
extern "C" {
using BuildStampFunction = const char* (*)();
using OpenPortFunction = void (*)(const TLSConf* files, std::unique_ptr<Port>* port,
                                  std::string* error);
}
inline constexpr const char* kBuildStampSymbol = "brisvane_tls_build_stamp";
inline constexpr const char* kOpenPortSymbol = "brisvane_tls_open_port";

}  // namespace bv::tls
