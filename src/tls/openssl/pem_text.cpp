#include "tls/openssl/pem_text.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"

namespace bv::tls {
namespace {

// Certificates and keys are a few KiB; a path mistakenly naming something
// large (or endless) is refused rather than read.
constexpr std::size_t kFileLimit = 1024 * 1024;

struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, FreeBio>;

BioPtr memoryOf(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// In place of OpenSSL's default, which would prompt on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

Result<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{errnoText(errno)};
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || content.size() + static_cast<std::size_t>(got) > kFileLimit) {
      int err = errno;
      ::close(fd);
      if (got < 0) return Error{errnoText(err)};
      if (got == 0) return content;
      return Error{"larger than 1 MiB"};
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

std::vector<X509Ptr> certificatesIn(const std::string& pem) {
  std::vector<X509Ptr> found;
  BioPtr bio = memoryOf(pem);
  while (bio) {
    X509Ptr next(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    if (!next) break;
    found.push_back(std::move(next));
  }
  ERR_clear_error();  // the end of the text reads as an error
  return found;
}

KeyPtr privateKeyIn(const std::string& pem) {
  BioPtr bio = memoryOf(pem);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

}  // namespace bv::tls
