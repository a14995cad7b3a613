/*
 * Collects a whole file in memory through POSIX reads of at most 8192 bytes each.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"
#include "common/owned_fd.hpp"
#include "startup/config_file.hpp"

namespace bv::startup {

Result<std::string> readConfigFile(const std::string& path) {
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return pathError("open", path, errno);
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal can interrupt a read before it delivers a byte; trying again keeps what is
      // already collected.
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace bv::startup
