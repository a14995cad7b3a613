/*
 * Answers the System seam from the host the process runs on. A failed uname, sysinfo or statfs
 * call becomes an Error carrying the errno text, and kernel records go through the converters in
 * kernel_records first. The class has no fields, so one shared object serves every caller.
 */
#include "sysreadings/system/system.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/errors.hpp"
#include "sysreadings/system/command.hpp"
#include "sysreadings/system/kernel_records.hpp"

namespace bv::sys {
namespace {

std::string upToNul(const char* field, size_t size) {
  // The scan stops at the array's size, so a field filled without a closing NUL is not read past
  // its end.
  return std::string(field, ::strnlen(field, size));
}

class LiveSystem final : public System {
 public:
  Result<UnameInfo> uname() const override {
    struct utsname info;
    if (::uname(&info) != 0) return Error{"uname: " + errnoText(errno)};
    return UnameInfo{upToNul(info.nodename, sizeof info.nodename),
                     upToNul(info.release, sizeof info.release),
                     upToNul(info.machine, sizeof info.machine)};
  }

  Result<SysInfo> sysinfo() const override {
    struct sysinfo info;
    if (::sysinfo(&info) != 0) return Error{"sysinfo: " + errnoText(errno)};
    return sysInfoFrom(info);
  }

  std::uint64_t pageSize() const override {
    return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }

  std::uint64_t clockTicksPerSecond() const override {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // sysconf gives -1 on failure, which the unsigned cast would turn into a huge tick rate.
    return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
  }

  Result<FsStats> statfs(const std::string& path) const override {
    // c_str() would end at the embedded NUL, and the kernel would then answer for the shorter path
    // before it.
    if (path.find('\0') != std::string::npos) return Error{errnoText(EINVAL)};
    struct statfs64 stats;
    int rc;
    do {
      rc = ::statfs64(path.c_str(), &stats);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error{errnoText(errno)};
    return fsStatsFrom(stats);
  }

  std::uint64_t nowSeconds() const override {
    return static_cast<std::uint64_t>(std::time(nullptr));
  }

  Result<std::string> runCommand(const std::string& program, const std::vector<std::string>& args,
                                 const CommandOptions& options) const override {
    return RunCommand(program, args, options);
  }
};

}  // namespace

const System& liveSystem() {
  static const LiveSystem system;
  return system;
}

}  // namespace bv::sys
