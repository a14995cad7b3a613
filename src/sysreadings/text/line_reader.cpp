#include "sysreadings/text/line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/errors.hpp"
#include "common/owned_fd.hpp"

namespace bv::sys {
namespace {

int openForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads up to limit bytes; stops quietly on a read error. Returns the errno of
// the first failed read (0 if none) so callers that care can report it.
// Reads straight into `out`, which grows by doubling: kernel files are read
// on every request, and copying through a stack buffer showed in profiles.
int readAll(int fd, std::string& out, size_t limit) {
  constexpr size_t kFirstRead = 4096;
  size_t size = out.size();
  int failure = 0;
  while (size < limit) {
    if (size == out.size()) out.resize(std::min(limit, std::max(kFirstRead, 2 * size)));
    ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  out.resize(size);
  return failure;
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t feed = text.find('\n'); feed != std::string_view::npos;
       feed = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, feed - start));
    start = feed + 1;
  }
  return lines;
}

Result<std::vector<std::string>> readLines(const std::string& path) {
  OwnedFd fd(openForReading(path));
  if (fd.get() < 0) return pathError("open", path, errno);
  std::string text;
  readAll(fd.get(), text, SIZE_MAX);
  return splitLines(text);
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  OwnedFd fd(openForReading(path));
  if (fd.get() < 0) return pathError("open", path, errno);
  std::string text;
  if (int err = readAll(fd.get(), text, limit); err != 0) return pathError("read", path, err);
  return text;
}

bool pathExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace bv::sys
