#pragma once
// The PEM files a pair is made of, read whole and parsed with OpenSSL.
// Never asks for a passphrase: an encrypted key does not load.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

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

struct SmallFile {
  std::string text;
  mode_t mode = 0;  // permission bits of the file read (not of a later one at its path)
};

// The file's content; errors are the system's reason ("no such file or
// directory", "is a directory") or "larger than 1 MiB".
Result<SmallFile> readSmallFile(const std::string& path);

// Every certificate in the text, in order; empty when it holds none. Blocks
// of another kind are passed over, but a block that does not read (cut off,
// or damaged) is an error rather than the end of the list: a chain cut
// short would otherwise be served as if it were whole. E.g. "a PEM block
// after certificate 1 is cut off or unreadable (bad end line)".
Result<std::vector<X509Ptr>> certificatesIn(const std::string& pem);
// The first private key in the text; null when it holds none.
KeyPtr privateKeyIn(const std::string& pem);

// SHA-256 of the text, in hex: tells one version of a file from another
// without keeping it (a key's text is not kept). Fails only when OpenSSL
// cannot allocate: "cannot compute its digest".
Result<std::string> digestOf(const std::string& text);

}  // namespace bv::tls
