#pragma once
// Helpers for the host record tests: fixture roots, and a System with chosen
// uname, sysinfo, clock and lsb_release answers.

#include <string>
#include <vector>

#include "sysreadings/system/system.hpp"
#include "unit/support/temp_tree.hpp"

namespace bv::hosttest {

using testsupport::ScopedEnv;
using testsupport::TempTree;


// Empty process, system and configuration roots in temp dirs, in effect
// while the object lives.
struct FixtureRoots {
  TempTree proc, sys, etc;
  ScopedEnv procEnv{"HOST_PROC", proc.root()};
  ScopedEnv sysEnv{"HOST_SYS", sys.root()};
  ScopedEnv etcEnv{"HOST_ETC", etc.root()};
};

struct CommandCall {
  std::string program;
  std::vector<std::string> args;
  sys::CommandOptions options;
};

class FakeSystem final : public sys::System {
 public:
  Result<sys::UnameInfo> unameResult = sys::UnameInfo{"node1", "6.1.0-18-amd64", "x86_64"};
  // When set, the uname call with this 1-based number fails.
  int failingUnameCall = 0;
  Result<sys::SysInfo> sysinfoResult = sys::SysInfo{12345, 0, 0, 1};
  std::uint64_t now = 1'700'000'000;
  Result<std::string> commandResult =
      Error{R"(exec: "lsb_release": executable file not found in $PATH)"};
  mutable int unameCalls = 0;
  mutable std::vector<CommandCall> commandCalls;

  Result<sys::UnameInfo> uname() const override {
    if (++unameCalls == failingUnameCall) return Error{"uname: operation not permitted"};
    return unameResult;
  }
  Result<sys::SysInfo> sysinfo() const override { return sysinfoResult; }
  std::uint64_t pageSize() const override { return 4096; }
  Result<sys::FsStats> statfs(const std::string&) const override { return Error{"unused"}; }
  std::uint64_t nowSeconds() const override { return now; }
  Result<std::string> runCommand(const std::string& program, const std::vector<std::string>& args,
                                 const sys::CommandOptions& options) const override {
    commandCalls.push_back({program, args, options});
    return commandResult;
  }
};

}  // namespace bv::hosttest
