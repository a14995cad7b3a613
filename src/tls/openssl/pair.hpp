#pragma once
// One certificate and key pair loaded into a TLS server context with the
// agent's protocol settings: TLS 1.2 and 1.3 only, forward-secret AEAD
// ciphers, ALPN http/1.1, session resumption, and, when a client CA is
// named, a client certificate required on every connection.

#include <sys/types.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "common/conf.hpp"
#include "common/result.hpp"

namespace bv::tls {

using Context = boost::asio::ssl::context;

// What was read, to tell what a renewal changed: each file's digest (see
// digestOf; empty for a client CA file not named), and the key file's
// permission bits.
struct FilesRead {
  std::string cert, key, clientCa;
  mode_t keyMode = 0;
};

struct LoadedPair {
  std::shared_ptr<Context> context;
  std::string serial;    // of the certificate, in hex
  std::string notAfter;  // "YYYY-MM-DD HH:MM:SS UTC"
  FilesRead read;
};

// Reads the files named in `files` afresh. Errors name the key and the file:
// "tls cert_file <path>: no such file or directory", "tls cert_file <path>:
// a PEM block after certificate 1 is cut off or unreadable (bad end line)",
// "tls key_file <path>: no PEM private key in it", "tls key_file <path>:
// private key does not match the certificate in <cert path>", "tls:
// cert_file and key_file go together", ...
Result<LoadedPair> loadPair(const TLSConf& files);

}  // namespace bv::tls
