#pragma once
// The PEM files a pair is made of, read whole and parsed with OpenSSL.
// Never asks for a passphrase: an encrypted key does not load.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace bv::tls {

struct FreeX509 {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, FreeX509>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;

// The file's content; errors are the system's reason ("no such file or
// directory", "is a directory") or "larger than 1 MiB".
Result<std::string> readSmallFile(const std::string& path);

// Every certificate in the text, in order; empty when it holds none.
std::vector<X509Ptr> certificatesIn(const std::string& pem);
// The first private key in the text; null when it holds none.
KeyPtr privateKeyIn(const std::string& pem);

}  // namespace bv::tls
