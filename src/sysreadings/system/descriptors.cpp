#include "sysreadings/system/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "sysreadings/text/numbers.hpp"

namespace bv::sys {
namespace {

// By number: the C library's wrapper is missing where it is older than the kernel.
bool closeRange(int first) {
#ifdef SYS_close_range
  return ::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0;
#else
  (void)first;
  errno = ENOSYS;
  return false;
#endif
}

int descriptorNumber(const char* name) {
  auto fd = parseUint64(name);
  return fd && *fd <= static_cast<std::uint64_t>(INT_MAX) ? static_cast<int>(*fd) : -1;
}

}  // namespace

bool closeListedDescriptorsFrom(int first) {
  // Closing while listing may skip entries, so list again until a pass
  // finds nothing left to close.
  for (bool closedSome = true; closedSome;) {
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return false;
    const int own = ::dirfd(listing);
    closedSome = false;
    while (const dirent* entry = ::readdir(listing)) {
      const int fd = descriptorNumber(entry->d_name);
      if (fd >= first && fd != own) {
        ::close(fd);
        closedSome = true;
      }
    }
    ::closedir(listing);
  }
  return true;
}

void closeDescriptorsUpToLimitFrom(int first) {
  struct rlimit limit;
  // A limit beyond this is rare and would make the loop long; past it the
  // process can't have opened anything under a lower limit anyway.
  constexpr rlim_t kMost = 1 << 20;
  rlim_t end = kMost;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) {
    end = limit.rlim_max < kMost ? limit.rlim_max : kMost;
  }
  for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) ::close(static_cast<int>(fd));
}

CloseMethod closeDescriptorsFrom(int first) {
  if (closeRange(first)) return CloseMethod::kCloseRange;
  if (closeListedDescriptorsFrom(first)) return CloseMethod::kListing;
  closeDescriptorsUpToLimitFrom(first);
  return CloseMethod::kUpToLimit;
}

}  // namespace bv::sys
