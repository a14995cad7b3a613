/*
 * Lets host readings run on made-up files and system answers. FixtureRoots creates three temporary
 * trees and points HOST_PROC, HOST_SYS and HOST_ETC at them through ScopedEnv. FakeSystem answers
 * system queries from its public members, which a test sets beforehand, and records uname and
 * command calls for later checks. Destructors remove the trees and restore the variables.
 */
#pragma once
// Helpers for the host record tests: a temporary file tree, environment
// variables set for one test, and a System with chosen uname, sysinfo, clock
// and lsb_release answers.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sysreadings/system.hpp"

namespace bv::hosttest {

// Owns its directory and deletes it on destruction. Copying is off because two owners would delete
// the same tree.
class TempTree {
 public:
  TempTree() {
    std::string pattern = "/tmp/bv-host-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer.
    const char* made = ::mkdtemp(pattern.data());
    root_ = made != nullptr ? made : "/nonexistent-temp-tree";
  }
  ~TempTree() {
    // With an error code remove_all reports failure instead of throwing, which would end the
    // program in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  void write(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    // An existing file is replaced, not appended to. The temporary stream closes at the end of
    // this statement, so the text is in the file before a reader opens it.
    std::ofstream(path(relative), std::ios::binary) << text;
  }
  void mkdir(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
  }
  // Present but impossible to open, even for root: open() of a socket fails.
  void unopenable(const std::string& relative) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied, so the last zero byte of the cleared address stays as
    // terminator.
    path(relative).copy(address.sun_path, sizeof address.sun_path - 1);
    // bind() creates the entry in the file system, and it remains after the descriptor is closed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
  }

 private:
  std::string root_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // The old value is copied because setenv may invalidate the pointer. An unset variable leaves
    // old_ empty, which differs from one set to an empty string.
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Empty process, system and configuration roots in temp dirs, in effect
// while the object lives.
struct FixtureRoots {
  // The trees must be declared before the variables, whose initialisers call root().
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
    // Counting comes before the comparison, so the first call is 1 and the default 0 fails none.
    // With 2, the first call succeeds, the second fails and the third succeeds.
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
