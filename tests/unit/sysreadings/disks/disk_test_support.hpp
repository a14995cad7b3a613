#pragma once
// Helpers for the disk reading tests: a System whose statfs and df are
// scripted, beside the shared temp tree and environment fixtures.

#include <map>
#include <string>
#include <vector>

#include "sysreadings/system/system.hpp"
#include "unit/support/temp_tree.hpp"
#include "unit/sysreadings/statfs/thread_lane.hpp"

namespace bv::testsupport {


// statfs answers from `stats` by path, else "no such file or directory"
// (called on thread lanes while it lives); runCommand records its call and
// answers `commandResult`.
class ScriptedSystem final : public sys::System {
 public:
  std::map<std::string, Result<sys::FsStats>> stats;
  Result<std::string> commandResult = Error{"not scripted"};

  struct Call {
    std::string program;
    std::vector<std::string> args;
    sys::CommandOptions options;
  };
  mutable std::vector<Call> calls;

  Result<sys::UnameInfo> uname() const override { return Error{"not scripted"}; }
  Result<sys::SysInfo> sysinfo() const override { return Error{"not scripted"}; }
  std::uint64_t pageSize() const override { return 4096; }
  std::uint64_t nowSeconds() const override { return 0; }
  Result<sys::FsStats> statfs(const std::string& path) const override {
    auto found = stats.find(path);
    if (found == stats.end()) return Error{"no such file or directory"};
    return found->second;
  }
  Result<std::string> runCommand(const std::string& program, const std::vector<std::string>& args,
                                 const sys::CommandOptions& options) const override {
    calls.push_back({program, args, options});
    return commandResult;
  }

 private:
  ThreadLanes lanes_;
};

}  // namespace bv::testsupport
