#pragma once
// The thin seam in front of the host's system calls, so the arithmetic built
// on them can be tested with chosen values. Files are not behind it: the
// roots already make them relocatable.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace bv::sys {

struct UnameInfo {
  std::string nodename;  // each field up to its first NUL byte
  std::string release;
  std::string machine;
};

struct SysInfo {
  std::int64_t uptimeSeconds = 0;
  std::uint64_t totalSwap = 0;  // in units of memUnit
  std::uint64_t freeSwap = 0;
  std::uint64_t memUnit = 1;
};

struct FsStats {
  std::uint64_t bsize = 0;
  std::uint64_t blocks = 0;
  std::uint64_t bfree = 0;
  std::uint64_t bavail = 0;
  std::uint64_t files = 0;
  std::uint64_t ffree = 0;
};

struct CommandOptions {
  bool mergeStderr = false;  // gather stderr with stdout; else stderr is dropped
  std::chrono::milliseconds timeout{0};  // 0: no limit
};

class System {
 public:
  virtual ~System() = default;
  virtual Result<UnameInfo> uname() const = 0;
  virtual Result<SysInfo> sysinfo() const = 0;
  virtual std::uint64_t pageSize() const = 0;
  // The unit of the times in /proc/stat (USER_HZ). 100 on every Linux ABI
  // today, which fakes may keep.
  virtual std::uint64_t clockTicksPerSecond() const { return 100; }
  // Error text is the system's lower-case description alone ("permission denied").
  virtual Result<FsStats> statfs(const std::string& path) const = 0;
  virtual std::uint64_t nowSeconds() const = 0;
  // Runs a program looked up along PATH, without a shell; its output, or a
  // failure ("exit status 1", "signal: killed", start failures).
  virtual Result<std::string> runCommand(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const CommandOptions& options) const = 0;
};

// The real host. Stateless and safe to use from any thread.
const System& liveSystem();

}  // namespace bv::sys
