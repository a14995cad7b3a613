/*
 * Builds a complete TLS server context from the configured files. loadPair makes a new context,
 * sets the protocol rules, then adds the certificate, the key and, if named, the client CA,
 * stopping at the first of these that fails. Each of them reads its file through readPart, which
 * also records the digest in the FilesRead that travels back with the context. The certificate has
 * to go in before the key, because the key is checked against it.
 */
#include "tls/openssl/pair.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <ctime>

#include "tls/openssl/pem_text.hpp"

namespace bv::tls {
namespace {

// TLS 1.2 suites with forward secrecy and authenticated encryption only;
// TLS 1.3 keeps OpenSSL's own list, which is all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Sessions kept for TLS 1.2 clients without tickets; bounded, about 1 KiB
// each. Tickets (TLS 1.2 and 1.3) cost the agent no memory.
constexpr long kSessionCacheSize = 1024;
// OpenSSL needs a session context to resume sessions when client certificates are verified;
// without one such resumptions fail.
constexpr unsigned char kSessionContext[] = "brisvane";

// The one protocol this server speaks over ALPN. A client that offers only
// others is let through without one, rather than refused mid-handshake.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
  // Wire form of an ALPN list: a length byte, here 8, then the name. It is static because the
  // chosen pointer refers into it after the callback returns.
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kHttp11, sizeof kHttp11, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Takes the oldest queued error and empties the queue, so that no leftover is blamed for a later
// failure.
std::string openSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "rejected by OpenSSL";
}

Error fileError(std::string_view role, const std::string& path, std::string_view reason) {
  return Error{"tls " + std::string(role) + " " + path + ": " + std::string(reason)};
}

void applyProtocol(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
  // An idle keep-alive connection gives back its record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // The - 1 leaves out the string's closing NUL.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
  SSL_CTX_set_alpn_select_cb(ctx, selectHttp11, nullptr);
}

// One of the pair's files, read whole; its digest goes to `digest`.
Result<std::string> readPart(std::string_view role, const std::string& path, std::string& digest,
                             mode_t* mode = nullptr) {
  auto file = readSmallFile(path);
  if (!file.ok()) return fileError(role, path, file.error().message);
  auto summed = digestOf(file->text);
  if (!summed.ok()) return fileError(role, path, summed.error().message);
  digest = std::move(*summed);
  if (mode != nullptr) *mode = file->mode;
  return std::move(file->text);
}

Result<std::vector<X509Ptr>> certificatesOf(std::string_view role, const std::string& path,
                                            const std::string& text) {
  auto found = certificatesIn(text);
  if (!found.ok()) return fileError(role, path, found.error().message);
  if (found->empty()) return fileError(role, path, "no PEM certificate in it");
  return found;
}

Status useCertificates(SSL_CTX* ctx, const std::string& path, FilesRead& read) {
  auto text = readPart("cert_file", path, read.cert);
  if (!text.ok()) return text.error();
  auto chain = certificatesOf("cert_file", path, *text);
  if (!chain.ok()) return chain.error();
  // The first certificate in the file is the server's own; the rest are sent as its chain, in file
  // order.
  if (SSL_CTX_use_certificate(ctx, chain->front().get()) != 1) {
    return fileError("cert_file", path, openSslReason());
  }
  for (std::size_t i = 1; i < chain->size(); ++i) {
    // add1 takes a reference of its own, so the vector can still free its certificates on return.
    if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) {
      return fileError("cert_file", path, openSslReason());
    }
  }
  return okStatus();
}

Status useKey(SSL_CTX* ctx, const TLSConf& files, FilesRead& read) {
  auto text = readPart("key_file", files.KeyFile, read.key, &read.keyMode);
  if (!text.ok()) return text.error();
  KeyPtr key = privateKeyIn(*text);
  if (!key) {
    // Nobody is there to type a passphrase, at start or at a renewal.
    bool encrypted = text->find("ENCRYPTED") != std::string::npos;
    // Both common encrypted PEM forms carry that word, in the BEGIN line or in a Proc-Type header.
    return fileError("key_file", files.KeyFile,
                     encrypted ? "the private key is encrypted: give it unencrypted, mode 0600"
                               : "no PEM private key in it");
  }
  // The first call can already fail on a mismatch, since the certificate is in place; both
  // failures get the same message.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fileError("key_file", files.KeyFile,
                     "private key does not match the certificate in " + files.CertFile);
  }
  return okStatus();
}

Status requireClients(SSL_CTX* ctx, const std::string& path, FilesRead& read) {
  auto text = readPart("client_ca_file", path, read.clientCa);
  if (!text.ok()) return text.error();
  auto authorities = certificatesOf("client_ca_file", path, *text);
  if (!authorities.ok()) return authorities.error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const X509Ptr& authority : *authorities) {
    // The store is what client certificates are verified against; the client CA list only tells
    // clients which issuers are accepted.
    if (X509_STORE_add_cert(store, authority.get()) != 1 ||
        SSL_CTX_add_client_CA(ctx, authority.get()) != 1) {
      return fileError("client_ca_file", path, openSslReason());
    }
  }
  // Without the second flag a client that sends no certificate would still be let in.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return okStatus();
}

// Serial number 82 gives "52". A failed conversion gives "?", and both free calls accept null.
std::string serialOf(X509* certificate) {
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
  char* hex = number != nullptr ? BN_bn2hex(number) : nullptr;
  std::string text = hex != nullptr ? hex : "?";
  OPENSSL_free(hex);
  BN_free(number);
  return text;
}

std::string notAfterOf(X509* certificate) {
  std::tm time{};
  // The broken-down time is already in GMT, so the literal UTC in the format holds without
  // conversion.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &time) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &time);
  return text;
}

}  // namespace

Result<LoadedPair> loadPair(const TLSConf& files) {
  if (files.CertFile.empty() || files.KeyFile.empty()) {
    return Error{"tls: cert_file and key_file go together"};
  }
  // A new context for each load, so a failed one leaves a context already in service untouched.
  auto context = std::make_shared<Context>(Context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  applyProtocol(ctx);
  FilesRead read;
  if (auto status = useCertificates(ctx, files.CertFile, read); !status.ok()) return status.error();
  if (auto status = useKey(ctx, files, read); !status.ok()) return status.error();
  if (!files.ClientCaFile.empty()) {
    if (auto status = requireClients(ctx, files.ClientCaFile, read); !status.ok()) {
      return status.error();
    }
  }
  // Borrowed from the context, which stays alive inside the LoadedPair while the two texts are
  // made.
  X509* certificate = SSL_CTX_get0_certificate(ctx);
  return LoadedPair{std::move(context), serialOf(certificate), notAfterOf(certificate),
                    std::move(read)};
}

}  // namespace bv::tls
