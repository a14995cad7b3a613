// The statfs helper process: the agent's own executable, spawned with the
// helper's role on its command line. It takes the role before main runs,
// and before the static objects of most other units are made, so it holds
// little memory of its own, and it never returns to the agent's main.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "sysreadings/system/kernel_records.hpp"
#include "sysreadings/statfs/statfs_region.hpp"
#include "sysreadings/text/numbers.hpp"

namespace bv::sys {

const char kStatfsHelperRole[] = "--brisvane-statfs-helper-role";

namespace {

void answerCall(Region& region, std::uint32_t index) {
  Slot& slot = region.slots[index];
  const std::uint32_t offset = region.offsets[index];
  if (offset == kTooLong) {
    slot.error = ENAMETOOLONG;
    return;
  }
  struct statfs64 stats;
  int rc;
  do {
    rc = ::statfs64(region.paths + offset, &stats);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    slot.error = errno;
    return;
  }
  slot.error = 0;
  slot.stats = fsStatsFrom(stats);
}

// One byte in starts a batch, one byte out ends it; end-of-file (the agent
// closed its end, or ended) ends the helper.
[[noreturn]] void serve(Region& region) {
  for (;;) {
    char go;
    const ssize_t got = ::read(kHelperSocketFd, &go, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ::_exit(0);
    std::uint32_t index;
    while (region.progress.takeNext(index)) {
      answerCall(region, index);
      region.progress.answered.store(index + 1, std::memory_order_release);
    }
    const char done = 'd';
    while (::write(kHelperSocketFd, &done, 1) < 0) {
      if (errno != EINTR) ::_exit(0);
    }
  }
}

bool isSocket(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

bool isSharedMemory(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<unsigned long long>(info.st_size) == sizeof(Region);
}

pid_t pidFrom(const char* text) {
  auto pid = parseUint64(text);
  return pid && *pid <= static_cast<std::uint64_t>(INT_MAX) ? static_cast<pid_t>(*pid) : 0;
}

[[noreturn]] void runHelper(const char* name, pid_t agent) {
  // Ends with the agent: a signal when it goes, and if it went already
  // (before the signal was asked for), now.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != agent) ::_exit(0);
  ::prctl(PR_SET_NAME, name);  // as the agent's, so that it counts as the agent's
  void* memory = ::mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED,
                        kHelperMemoryFd, 0);
  if (memory == MAP_FAILED) ::_exit(1);
  ::close(kHelperMemoryFd);  // mapped: the socket is all it holds besides /dev/null
  serve(*static_cast<Region*>(memory));
}

// Called before main with main's arguments (the C library passes them to
// the functions of .init_array).
void takeHelperRole(int argc, char** argv, char**) {
  if (argc != 3 || std::strcmp(argv[1], kStatfsHelperRole) != 0) return;
  const pid_t agent = pidFrom(argv[2]);
  if (agent == 0 || !isSocket(kHelperSocketFd) || !isSharedMemory(kHelperMemoryFd)) return;
  runHelper(argv[0], agent);
}

// First of the agent's own: the static objects of the other units are
// then never made in a helper.
__attribute__((section(".init_array.00101"), used)) void (*const kTakeHelperRole)(int, char**, char**) =
    takeHelperRole;

}  // namespace
}  // namespace bv::sys
