#include "sysreadings/system/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/errors.hpp"

extern char** environ;

namespace bv::sys {
namespace {

// The spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  SpawnSetup(int outputFd, bool mergeStderr) {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    if (mergeStderr) {
      ::posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    } else {
      ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Whatever else is open here (sockets accepted meanwhile, another
    // child's pipe, a descriptor a library opened without close-on-exec)
    // stays ours: a child holding the listener would keep the port after
    // the agent died.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    ::posix_spawnattr_init(&attributes);
    // Own process group, so a kill reaches whatever the program starts; a
    // clean signal state whatever this process ignores or blocks.
    ::posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t signals;
    ::sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(&attributes, &signals);
    ::sigfillset(&signals);
    ::posix_spawnattr_setsigdefault(&attributes, &signals);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
};

// Milliseconds for poll(): -1 without deadline, 0 once it has passed, else
// rounded up so we never spin.
int pollTimeout(std::optional<ChildProcess::Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ChildProcess::Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

std::string signalName(int signal) {
  const char* description = ::sigdescr_np(signal);
  if (description == nullptr) return "signal " + std::to_string(signal);
  std::string name = description;
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return name;
}

}  // namespace

std::string waitStatusText(int status) {
  if (WIFSIGNALED(status)) return "signal: " + signalName(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

Result<ChildProcess> ChildProcess::start(const std::string& path, const std::string& name,
                                         const std::vector<std::string>& args, bool mergeStderr) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error{"pipe: " + errnoText(errno)};
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int err;
  {
    SpawnSetup setup(pipeFds[1], mergeStderr);
    err =
        ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  }
  ::close(pipeFds[1]);  // the child holds its copy; ours would keep the pipe open
  if (err != 0) {
    ::close(pipeFds[0]);
    return pathError("fork/exec", path, err);
  }
  return ChildProcess(pid, pipeFds[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), outputFd_(other.outputFd_), status_(other.status_), lost_(other.lost_) {
  other.pid_ = -1;
  other.outputFd_ = -1;
}

ChildProcess::~ChildProcess() {
  closeOutput();
  if (pid_ > 0 && !status_) {
    killGroup();
    (void)reap();  // nobody is left to tell
  }
}

Result<ChildProcess::Drained> ChildProcess::drain(std::string& output,
                                                  std::optional<Clock::time_point> deadline) {
  char buffer[4096];
  for (;;) {
    // Checked before every poll, so a child that never stops writing is
    // still stopped at the deadline.
    const int timeout = pollTimeout(deadline);
    if (timeout == 0) return Drained::DeadlinePassed;
    pollfd watched{outputFd_, POLLIN, 0};
    int ready = ::poll(&watched, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Error{"poll: " + errnoText(errno)};
    if (ready == 0) continue;
    ssize_t got = ::read(outputFd_, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return Error{"read: " + errnoText(errno)};
    if (got == 0) return Drained::EndOfOutput;
    output.append(buffer, static_cast<size_t>(got));
  }
}

bool ChildProcess::waitUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    (void)reap();  // the caller reaps again and sees the outcome
    return true;
  }
  // The output has ended but the child may still run; there is no portable
  // way to poll for its end, so check with growing naps up to the deadline.
  auto nap = std::chrono::milliseconds(1);
  while (!reapIfEnded()) {
    auto now = Clock::now();
    if (now >= *deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(nap, *deadline - now));
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
  return true;
}

void ChildProcess::killGroup() {
  // Until we reap the child its id can't be reused, so its group is still
  // ours. Once the kernel has reaped it (SIGCHLD ignored) the id may name
  // anyone: look without reaping first.
  if (pid_ <= 0 || status_) return;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
      errno == ECHILD) {
    markLost();
    return;
  }
  ::killpg(pid_, SIGKILL);
}

Result<int> ChildProcess::reap() {
  while (!status_) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, 0);
    noteWaited(got, status);
  }
  if (lost_) return Error{"wait: " + errnoText(ECHILD)};
  return *status_;
}

bool ChildProcess::reapIfEnded() {
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  noteWaited(got, status);
  return status_.has_value();
}

void ChildProcess::noteWaited(pid_t got, int status) {
  if (got == pid_) {
    status_ = status;
  } else if (got < 0 && errno != EINTR) {
    markLost();  // ECHILD: not our child any more
  }
}

// SIGCHLD was ignored and the kernel reaped the child itself: its exit
// status is gone, so the run can't count as a success.
void ChildProcess::markLost() {
  lost_ = true;
  status_ = -1;
}

void ChildProcess::closeOutput() {
  if (outputFd_ >= 0) ::close(outputFd_);
  outputFd_ = -1;
}

}  // namespace bv::sys
