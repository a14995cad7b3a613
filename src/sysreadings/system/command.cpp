#include "sysreadings/system/command.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "common/errors.hpp"
#include "sysreadings/system/child_process.hpp"
#include "sysreadings/text/text_ops.hpp"

namespace bv::sys {
namespace {

// 0 when `path` is a non-directory file with an execute bit that we may run.
int executableError(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if ((info.st_mode & 0111) == 0 || ::access(path.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

// A name with a slash is used as given; others are searched along PATH,
// where an empty element means the current directory.
Result<std::string> findExecutable(const std::string& program) {
  const std::string quoted = "exec: \"" + program + "\": ";
  if (program.find('/') != std::string::npos) {
    if (int err = executableError(program); err != 0) {
      return Error{quoted + errnoText(err)};
    }
    return program;
  }
  const char* path = std::getenv("PATH");
  if (!program.empty() && path != nullptr) {
    for (std::string_view dir : splitAll(path, ':')) {
      std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + program;
      if (executableError(candidate) == 0) return candidate;
    }
  }
  return Error{quoted + "executable file not found in $PATH"};
}

std::optional<Error> failureOf(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return Error{waitStatusText(status)};
}

std::optional<ChildProcess::Clock::time_point> deadlineFor(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return ChildProcess::Clock::now() + timeout;
}

}  // namespace

Result<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args,
                               const CommandOptions& options) {
  const auto deadline = deadlineFor(options.timeout);
  auto path = findExecutable(program);
  if (!path) return path.error();
  auto child = ChildProcess::start(*path, program, args, options.mergeStderr);
  if (!child) return child.error();

  std::string output;
  auto drained = child->drain(output, deadline);
  if (!drained) return drained.error();  // the child is killed and reaped on the way out
  if (*drained == ChildProcess::Drained::DeadlinePassed || !child->waitUntil(deadline)) {
    child->killGroup();
  }
  auto status = child->reap();
  if (!status) return status.error();
  if (auto failure = failureOf(*status)) return *failure;
  return output;
}

}  // namespace bv::sys
