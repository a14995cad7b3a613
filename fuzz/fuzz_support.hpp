#pragma once
// Helpers shared by the fuzz targets: the input as text or lines, a private
// set of filesystem roots for the readers that only take their input from
// files, and a System whose calls answer from fixed values.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::vector<std::string> asLines(std::string_view text) { return sys::splitLines(text); }

// A check that must hold whatever the input: abort so libFuzzer keeps the case.
inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

// One temporary directory per fuzzing process, with HOST_PROC, HOST_SYS,
// HOST_ETC and HOST_DEV pointing at proc/, sys/, etc/ and dev/ below it.
class FuzzRoots {
 public:
  static FuzzRoots& instance() {
    static FuzzRoots roots;
    return roots;
  }

  // Replaces a file below the roots, creating its directories.
  void write(const std::string& relative, std::string_view content) const {
    std::filesystem::path file = std::filesystem::path(dir_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void remove(const std::string& relative) const {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(dir_) / relative, ignored);
  }
  const std::string& dir() const { return dir_; }

 private:
  FuzzRoots() {
    char pattern[] = "/tmp/brisvane-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    for (const char* root : {"proc", "sys", "etc", "dev"}) {
      std::filesystem::create_directories(dir_ + "/" + root);
    }
    ::setenv("HOST_PROC", (dir_ + "/proc").c_str(), 1);
    ::setenv("HOST_SYS", (dir_ + "/sys").c_str(), 1);
    ::setenv("HOST_ETC", (dir_ + "/etc").c_str(), 1);
    ::setenv("HOST_DEV", (dir_ + "/dev").c_str(), 1);
  }
  ~FuzzRoots() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
};

// Fixed answers; no program is ever run.
class FixedSystem : public sys::System {
 public:
  Result<sys::UnameInfo> uname() const override {
    return sys::UnameInfo{"host", "6.1.0", "x86_64"};
  }
  Result<sys::SysInfo> sysinfo() const override { return sys::SysInfo{}; }
  std::uint64_t pageSize() const override { return 4096; }
  Result<sys::FsStats> statfs(const std::string&) const override { return sys::FsStats{}; }
  std::uint64_t nowSeconds() const override { return 1700000000; }
  Result<std::string> runCommand(const std::string&, const std::vector<std::string>&,
                                 const sys::CommandOptions&) const override {
    return Error{"exec: not run while fuzzing"};
  }
};

}  // namespace bv::fuzz
