/*
 * Reads a small file into memory, takes certificates or a private key out of PEM text, and
 * computes a text's digest. Parsing and digest work on text rather than paths, so one read can
 * serve both. Once parsing has ended, OpenSSL's error queue is cleared, which keeps one file's
 * errors from being reported for another.
 */
#include "tls/openssl/pem_text.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"
#include "common/owned_fd.hpp"

namespace bv::tls {
namespace {

// Certificates and keys are a few KiB; a path mistakenly naming something
// large (or endless) is refused rather than read.
constexpr std::size_t kFileLimit = 1024 * 1024;

struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, FreeBio>;

// The BIO reads the string's bytes in place, so the string must outlive it. The 1 MiB cap on file
// text keeps the size within int.
BioPtr memoryOf(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// In place of OpenSSL's default, which would prompt on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// Why reading stopped: the text simply ended (no further BEGIN line), or
// the first error OpenSSL queued, which names what was wrong in a block.
bool endOfText(unsigned long code) {
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

Error notWhole(std::size_t certificatesRead, unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  const std::string where =
      certificatesRead == 0 ? "" : " after certificate " + std::to_string(certificatesRead);
  return Error{"a PEM block" + where + " is cut off or unreadable (" +
               (reason != nullptr ? reason : "rejected by OpenSSL") + ")"};
}

}  // namespace

Result<SmallFile> readSmallFile(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error{errnoText(errno)};
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return Error{errnoText(errno)};
  SmallFile file;
  // Taken from the open descriptor, so the mode belongs to the very file being read, even if the
  // path is replaced meanwhile.
  file.mode = status.st_mode & 07777;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error{errnoText(errno)};
    if (got == 0) return file;
    // Checked before appending, so the text never grows past the limit; exactly 1 MiB is accepted.
    if (file.text.size() + static_cast<std::size_t>(got) > kFileLimit) {
      return Error{"larger than 1 MiB"};
    }
    file.text.append(buffer, static_cast<std::size_t>(got));
  }
}

Result<std::vector<X509Ptr>> certificatesIn(const std::string& pem) {
  BioPtr bio = memoryOf(pem);
  if (!bio) return Error{"out of memory"};
  // An error left from earlier work would otherwise be peeked below and taken for the reason
  // reading stopped.
  ERR_clear_error();
  std::vector<X509Ptr> found;
  for (;;) {
    X509Ptr next(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    if (next) {
      found.push_back(std::move(next));
      continue;
    }
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    // Running out of BEGIN lines is the normal end, even with nothing found; another error rejects
    // the whole text, including certificates already read.
    if (endOfText(code)) return found;
    return notWhole(found.size(), code);
  }
}

// Null stands for no key, an encrypted one or no memory alike; the caller words the error.
KeyPtr privateKeyIn(const std::string& pem) {
  BioPtr bio = memoryOf(pem);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

Result<std::string> digestOf(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return Error{"cannot compute its digest"};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xa5 becomes "a5", so a SHA-256 digest gives 64 characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace bv::tls
