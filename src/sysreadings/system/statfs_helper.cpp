#include "sysreadings/system/statfs_helper.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/errors.hpp"
#include "sysreadings/system/kernel_records.hpp"

namespace bv::sys {
namespace {

constexpr std::uint32_t kTooLong = 0xffffffff;  // offset of a path beyond PATH_MAX

struct Slot {
  int error = 0;  // errno of the call, 0 when `stats` holds its answer
  FsStats stats;
};

// The memory shared with one helper: the batch's paths and its answers.
// Only the pages a batch touches become resident.
struct Region {
  LaneProgress progress;
  std::uint32_t offsets[StatfsLane::kCapacity];  // of each NUL-ended path in `paths`
  Slot slots[StatfsLane::kCapacity];
  char paths[StatfsLane::kCapacity * PATH_MAX];
};

// --- the helper process: async-signal-safe calls only ---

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

// Nothing of the agent's stays open but the socket, which becomes 3:
// standard input and output go to /dev/null (under systemd the output is a
// socket of the journal's).
void keepOnly(int socket) {
  if (socket != 3) {
    ::dup2(socket, 3);
  }
  ::close_range(4, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) {
    if (null >= 0) {
      ::dup2(null, fd);
    } else {
      ::close(fd);
    }
  }
  if (null > 2) ::close(null);
}

// Signals as a fresh process has them: the agent's handlers and blocked
// set mean nothing here.
void defaultSignals() {
  struct sigaction fresh;
  std::memset(&fresh, 0, sizeof fresh);
  fresh.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &fresh, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// One byte in starts a batch, one byte out ends it; the agent closing its
// end ends the helper.
[[noreturn]] void serve(int socket, Region& region) {
  keepOnly(socket);
  defaultSignals();
  for (;;) {
    char go;
    const ssize_t got = ::read(3, &go, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ::_exit(0);
    std::uint32_t index;
    while (region.progress.takeNext(index)) {
      answerCall(region, index);
      region.progress.answered.store(index + 1, std::memory_order_release);
    }
    const char done = 'd';
    while (::write(3, &done, 1) < 0) {
      if (errno != EINTR) ::_exit(0);
    }
  }
}

// --- the agent's side ---

class HelperLane final : public StatfsLane {
 public:
  HelperLane(pid_t pid, int socket, Region* region) : pid_(pid), socket_(socket), region_(region) {}

  ~HelperLane() override {
    ::close(socket_);  // an idle helper ends on its own
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      // Only idle lanes and ended ones are let go, so this does not wait.
      ::waitpid(pid_, nullptr, 0);
    }
    ::munmap(region_, sizeof(Region));
  }

  Status start(const std::vector<std::string>& paths) override {
    std::size_t used = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[i];
      // The kernel refuses such a path itself; this keeps the area bounded.
      if (path.size() >= PATH_MAX) {
        region_->offsets[i] = kTooLong;
        continue;
      }
      std::memcpy(region_->paths + used, path.c_str(), path.size() + 1);
      region_->offsets[i] = static_cast<std::uint32_t>(used);
      used += path.size() + 1;
    }
    region_->progress.reset(static_cast<std::uint32_t>(paths.size()));
    const char go = 'g';
    if (::send(socket_, &go, 1, MSG_NOSIGNAL) != 1) {
      broken_ = true;
      return Error{"statfs not started: " + errnoText(errno)};
    }
    return okStatus();
  }

  int doneFd() const override { return socket_; }

  bool takeDone() override {
    char done;
    ssize_t got;
    do {
      got = ::recv(socket_, &done, 1, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 1) return true;
    broken_ = true;
    return false;
  }

  LaneProgress& progress() override { return region_->progress; }

  Result<FsStats> answer(std::size_t index) const override {
    const Slot& slot = region_->slots[index];
    if (slot.error != 0) return Error{errnoText(slot.error)};
    return slot.stats;
  }

  void abandon() override {
    broken_ = true;
    ::kill(pid_, SIGKILL);
  }

  bool ended() override {
    if (!reaped_) reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return reaped_;
  }

  bool reusable() const override { return !broken_; }

 private:
  const pid_t pid_;
  const int socket_;
  Region* const region_;
  bool broken_ = false;
  bool reaped_ = false;
};

}  // namespace

Result<std::shared_ptr<StatfsLane>> startStatfsHelper() {
  void* memory = ::mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return Error{"statfs not started: " + errnoText(errno)};
  auto* region = new (memory) Region;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    const int err = errno;
    ::munmap(memory, sizeof(Region));
    return Error{"statfs not started: " + errnoText(err)};
  }
  const pid_t pid = ::fork();
  if (pid == 0) serve(ends[1], *region);
  const int err = errno;
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    ::munmap(memory, sizeof(Region));
    return Error{"statfs not started: " + errnoText(err)};
  }
  return std::shared_ptr<StatfsLane>(std::make_shared<HelperLane>(pid, ends[0], region));
}

}  // namespace bv::sys
