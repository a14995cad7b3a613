#include "sysreadings/system/statfs_helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "common/errors.hpp"
#include "sysreadings/system/statfs_region.hpp"

namespace bv::sys {
namespace {

class HelperLane final : public StatfsLane {
 public:
  HelperLane(pid_t pid, int socket, Region* region) : pid_(pid), socket_(socket), region_(region) {}

  ~HelperLane() override {
    ::close(socket_);  // an idle helper ends on its own
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      // Only idle lanes, ended ones and those whose call returned are let
      // go, so this does not wait.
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

  // The helper is left in its call: whenever that returns, the path is
  // known to answer again, and until then it holds nothing of the agent's.
  void abandon() override { broken_ = true; }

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

// Spawns the helper with `socket` and `memory` as its descriptors 3 and 4.
// posix_spawn, unlike fork, copies nothing of the agent's memory.
Result<pid_t> spawnHelper(int socket, int memory) {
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
  sigset_t signals;
  ::sigemptyset(&signals);
  ::posix_spawnattr_setsigmask(&attributes, &signals);
  ::sigfillset(&signals);
  ::posix_spawnattr_setsigdefault(&attributes, &signals);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char name[17] = {};
  ::prctl(PR_GET_NAME, name);
  std::string agent = std::to_string(::getpid());
  char* argv[] = {name, const_cast<char*>(kStatfsHelperRole), agent.data(), nullptr};
  char* environment[] = {nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environment);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return Error{"statfs not started: " + errnoText(rc)};
  return pid;
}

}  // namespace

Result<std::shared_ptr<StatfsLane>> startStatfsHelper() {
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
  auto pid = theirs < 0 ? Result<pid_t>(Error{"statfs not started: " + errnoText(errno)})
                        : spawnHelper(theirs, memory);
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
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    ::munmap(mapped, sizeof(Region));
    return Error{"statfs not started: " + errnoText(ENOMEM)};
  }
}

}  // namespace bv::sys
