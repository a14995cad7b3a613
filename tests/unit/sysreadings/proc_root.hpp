/*
 * Swaps HOST_PROC in the constructor and puts it back in the destructor. The variable belongs to
 * the whole process, so overlapping objects must be destroyed in reverse order of creation.
 */
#pragma once
// A throw-away process root for reader tests: a temporary directory that
// HOST_PROC points at while the object lives.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace bv::sys::testing {

class ProcRoot {
 public:
  ProcRoot() {
    // mkdtemp overwrites the X's in place, so dir_ is set afterwards.
    std::string pattern = "/tmp/brisvane-proc-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
    // Copied, because setenv may invalidate the pointer.
    if (const char* old = ::getenv("HOST_PROC")) previous_ = old;
    ::setenv("HOST_PROC", dir_.c_str(), 1);
  }
  // A copy would restore and delete twice.
  ProcRoot(const ProcRoot&) = delete;
  ProcRoot& operator=(const ProcRoot&) = delete;
  ~ProcRoot() {
    if (previous_) {
      ::setenv("HOST_PROC", previous_->c_str(), 1);
    } else {
      ::unsetenv("HOST_PROC");
    }
    // Takes errors from remove_all, which would otherwise throw them out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void write(const std::string& relative, const std::string& text) const {
    // net/dev, for instance, first needs the directory net.
    std::filesystem::path path = std::filesystem::path(dir_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::optional<std::string> previous_;
};

}  // namespace bv::sys::testing
