#pragma once
// One spawned child for the command runner: started without a shell in its
// own process group, stdin from /dev/null, stdout (and stderr when merged)
// into a pipe, and no other descriptor of ours. The owner kills the whole
// group and reaps the child if it is dropped before being reaped, so no
// zombie or stray process outlives it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace bv::sys {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // `path` is what is executed, `name` becomes argv[0]. The output pipe is
  // close-on-exec on our side, so concurrent spawns don't inherit it.
  static Result<ChildProcess> start(const std::string& path, const std::string& name,
                                    const std::vector<std::string>& args, bool mergeStderr);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  enum class Drained { EndOfOutput, DeadlinePassed };
  // Appends output until the pipe ends or the deadline passes. Fails on a
  // read error.
  Result<Drained> drain(std::string& output, std::optional<Clock::time_point> deadline);

  // Waits for the child to end, giving up at the deadline (false).
  bool waitUntil(std::optional<Clock::time_point> deadline);
  void killGroup();
  // Blocks until the child is reaped; its wait status. Fails when the
  // status is lost (the kernel reaped the child because SIGCHLD was ignored).
  Result<int> reap();

 private:
  ChildProcess(pid_t pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}
  bool reapIfEnded();
  void noteWaited(pid_t got, int status);
  void markLost();
  void closeOutput();

  pid_t pid_ = -1;
  int outputFd_ = -1;
  std::optional<int> status_;  // set once reaped, or once lost
  bool lost_ = false;
};

// A wait status that is not a success, as the runner reports it: "exit
// status 1", "signal: killed".
std::string waitStatusText(int status);

}  // namespace bv::sys
