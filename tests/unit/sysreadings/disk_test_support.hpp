/*
 * Gives disk tests a controlled world: real files in a temporary folder, an overridden environment
 * variable, and a System that answers from a script. A test can write files under a TempTree,
 * point a variable at them with ScopedEnv, and hand a ScriptedSystem to the code being tested. The
 * first two undo their work in their destructors, so they must outlive the code that relies on
 * them.
 */
#pragma once
// Helpers for the disk reading tests: a temporary file tree, an environment
// variable set for one test, and a System whose statfs and df are scripted.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sysreadings/system.hpp"

namespace bv::testsupport {

// Owns its folder; copying is barred because two owners would both remove it.
class TempTree {
 public:
  TempTree() {
    // mkdtemp writes the final name over the X's, so it needs a writable string, and the pointer
    // it returns leads into that string.
    std::string pattern = "/tmp/bv-disks-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    // Symlinks in /tmp itself would make resolved paths differ from ours.
    root_ = made != nullptr ? std::filesystem::canonical(made).string() : "";
  }
  ~TempTree() {
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  void write(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    // The temporary stream closes at the end of the statement, so the text can be read once write
    // returns.
    std::ofstream(path(relative), std::ios::binary) << text;
  }
  void mkdir(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
  }
  void symlink(const std::string& target, const std::string& relative) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    // The target is stored as given: it need not exist, and a relative one resolves from the
    // link's own folder.
    std::filesystem::create_symlink(target, path(relative));
  }

 private:
  std::string root_;
};

// The environment belongs to the whole process, so overrides of one variable must nest and end in
// reverse order.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // The old value is copied, since setenv may invalidate the pointer from getenv. Reads name_,
    // as name has been moved from.
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was set but empty is restored as empty, not unset.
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

// statfs answers from `stats` by path, else "no such file or directory";
// runCommand records its call and answers `commandResult`.
class ScriptedSystem final : public sys::System {
 public:
  // Holds Results, so a path can be scripted to fail with a chosen error.
  std::map<std::string, Result<sys::FsStats>> stats;
  Result<std::string> commandResult = Error{"not scripted"};

  struct Call {
    std::string program;
    std::vector<std::string> args;
    sys::CommandOptions options;
  };
  // Mutable because runCommand is const and still has to record.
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
    // Recorded before answering, so commands scripted to fail are listed too.
    calls.push_back({program, args, options});
    return commandResult;
  }
};

}  // namespace bv::testsupport
