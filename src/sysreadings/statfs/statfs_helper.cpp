#include "sysreadings/statfs/statfs_helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "sysreadings/statfs/statfs_region.hpp"
#include "sysreadings/system/child_process.hpp"

namespace bv::sys {
namespace {

// Helpers killed but not reaped yet. Nobody waits for them: one may be in
// an uninterruptible wait, and its kill pending until the mount answers.
// They are reaped as they end, whenever a helper is started.
class Unreaped {
 public:
  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    try {
      pids_.push_back(pid);
    } catch (const std::bad_alloc&) {
      // Left a zombie until the agent ends: better than waiting here.
    }
  }
  void reapEnded() {
    std::lock_guard lock(mutex_);
    std::erase_if(pids_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  }

 private:
  std::mutex mutex_;
  std::vector<pid_t> pids_;
};

Unreaped& unreaped() {
  static Unreaped* const helpers = new Unreaped;  // never destroyed, as the lanes
  return *helpers;
}

class HelperLane final : public StatfsLane {
 public:
  HelperLane(pid_t pid, int socket, Region* region) : pid_(pid), socket_(socket), region_(region) {}

  ~HelperLane() override {
    ::close(socket_);  // an idle helper ends on its own
    if (!ended()) {
      ::kill(pid_, SIGKILL);
      if (!ended()) unreaped().add(pid_);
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
      const int err = errno;
      broken_ = true;
      if (err == EPIPE || err == ECONNRESET) return Error{"statfs not started: helper " + endedHow()};
      return Error{"statfs not started: " + errnoText(err)};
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

  // The helper is left in its call: whenever that returns, the path is
  // known to answer again, and until then it holds nothing of the agent's.
  void abandon() override { broken_ = true; }

  bool ended() override {
    if (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }
    return status_.has_value();
  }

  // Its socket has closed, so it is on its way out: that takes moments.
  std::string endedHow() override {
    using namespace std::chrono_literals;
    const auto giveUpAt = std::chrono::steady_clock::now() + 1s;
    for (auto nap = 1ms; !ended() && std::chrono::steady_clock::now() < giveUpAt; nap *= 2) {
      std::this_thread::sleep_for(nap);
    }
    return status_ ? "ended: " + waitStatusText(*status_) : std::string("ended");
  }

  bool reusable() const override { return !broken_; }

 private:
  const pid_t pid_;
  const int socket_;
  Region* const region_;
  bool broken_ = false;
  std::optional<int> status_;  // once reaped
};

// The descriptor, moved above those the helper is given (0 to 4) so that
// placing one of them can't overwrite another; -1 on failure.
int aboveHelpersOwn(int fd) {
  if (fd > kHelperMemoryFd) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kHelperMemoryFd + 1);
  ::close(fd);
  return moved;
}

// The shared memory as a descriptor to hand over, and mapped here.
Result<std::pair<int, Region*>> makeRegion() {
  const int created = ::memfd_create("brisvane-statfs", MFD_CLOEXEC);
  const int fd = created < 0 ? -1 : aboveHelpersOwn(created);
  if (fd < 0 || ::ftruncate(fd, sizeof(Region)) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return Error{"statfs not started: " + errnoText(err)};
  }
  void* memory = ::mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    return Error{"statfs not started: " + errnoText(err)};
  }
  return std::pair<int, Region*>{fd, new (memory) Region};
}

// The helper's environment: what the dynamic loader needs to map the
// executable's libraries again, which is LD_LIBRARY_PATH alone (where the
// agent found a library only through it, a helper without it dies in the
// loader). Not LD_PRELOAD or LD_AUDIT: the helper needs neither to start,
// and their code would run in every helper, holding what it opens for as
// long as a helper hangs.
std::vector<std::string> helperEnvironment() {
  const char* libraryPath = std::getenv("LD_LIBRARY_PATH");
  if (libraryPath == nullptr) return {};
  return {"LD_LIBRARY_PATH=" + std::string(libraryPath)};
}

// Spawns the helper with `socket` and `memory` as its descriptors 3 and 4,
// and nothing else of ours: a descriptor not marked close-on-exec (the
// listening socket, a client's) would otherwise live on in a helper stuck
// in the kernel. The C library closes them with close_range, or where that
// fails (older kernels, seccomp profiles) by the list in /proc/self/fd,
// which is there: the helper is started through /proc/self/exe.
// posix_spawn, unlike fork, copies nothing of the agent's memory.
Result<pid_t> spawnHelper(int socket, int memory) {
  std::vector<std::string> variables = helperEnvironment();
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  char name[17] = {};
  ::prctl(PR_GET_NAME, name);
  std::string agent = std::to_string(::getpid());
  char* argv[] = {name, const_cast<char*>(kStatfsHelperRole), agent.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // The helper writes nothing: its standard descriptors are /dev/null, or in
  // a root without one (a bare chroot) its own socket, so that no file it
  // might open lands on them and the spawn does not fail for want of it.
  const bool devNull = ::access("/dev/null", R_OK | W_OK) == 0;
  for (int fd = 0; fd < 3; ++fd) {
    if (devNull) {
      ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    } else {
      ::posix_spawn_file_actions_adddup2(&actions, socket, fd);
    }
  }
  ::posix_spawn_file_actions_adddup2(&actions, socket, kHelperSocketFd);
  ::posix_spawn_file_actions_adddup2(&actions, memory, kHelperMemoryFd);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, kHelperMemoryFd + 1);
  sigset_t signals;
  ::sigemptyset(&signals);
  ::posix_spawnattr_setsigmask(&attributes, &signals);
  ::sigfillset(&signals);
  ::posix_spawnattr_setsigdefault(&attributes, &signals);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environment.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return Error{"statfs not started: " + errnoText(rc)};
  return pid;
}

}  // namespace

Result<std::shared_ptr<StatfsLane>> startStatfsHelper() {
  unreaped().reapEnded();
  auto region = makeRegion();
  if (!region) return region.error();
  const auto [memory, mapped] = *region;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    const int err = errno;
    ::close(memory);
    ::munmap(mapped, sizeof(Region));
    return Error{"statfs not started: " + errnoText(err)};
  }
  const int theirs = aboveHelpersOwn(ends[1]);
  Result<pid_t> pid = Error{"statfs not started: " + errnoText(theirs < 0 ? errno : ENOMEM)};
  try {
    if (theirs >= 0) pid = spawnHelper(theirs, memory);
  } catch (const std::bad_alloc&) {
    // The descriptors and the mapping are let go below all the same.
  }
  if (theirs >= 0) ::close(theirs);
  ::close(memory);
  if (!pid) {
    ::close(ends[0]);
    ::munmap(mapped, sizeof(Region));
    return pid.error();
  }
  try {
    return std::shared_ptr<StatfsLane>(std::make_shared<HelperLane>(*pid, ends[0], mapped));
  } catch (const std::bad_alloc&) {
    ::close(ends[0]);
    ::kill(*pid, SIGKILL);  // just started: in no statfs call yet
    ::waitpid(*pid, nullptr, 0);
    ::munmap(mapped, sizeof(Region));
    return Error{"statfs not started: " + errnoText(ENOMEM)};
  }
}

}  // namespace bv::sys
