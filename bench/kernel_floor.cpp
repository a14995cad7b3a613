// What the kernel alone charges for one status collection at a given rate:
// the same files opened and read, the same directory listed, the same
// statfs, uname and sysinfo calls, with no parsing, no JSON, no HTTP and no
// threads. Below this no agent can go on this machine; at low rates it is far
// above the in-process figure because every collection runs on cold caches.
//
//   kernel_floor RATE SECONDS    (collections per second; prints one line)
//
// Roots as the agent's (HOST_PROC, HOST_ETC); the release files are those of
// a host with an lsb-release file, so that no program is started.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "stat/disk.hpp"
#include "sysreadings/disks/mounts.hpp"
#include "sysreadings/text/roots.hpp"

namespace {

using bv::sys::hostPath;
using bv::sys::Root;

void readWhole(const std::string& path) {
  static char buffer[1 << 16];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

void listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  while (::readdir(dir) != nullptr) {
  }
  ::closedir(dir);
}

struct Collection {
  std::vector<std::string> firstFiles, laterFiles, statfsPaths;
  std::string processRoot;
};

// In the order a status request reads them.
Collection collectionOfThisMachine() {
  Collection c;
  c.firstFiles = {hostPath(Root::Proc, "stat"), hostPath(Root::Proc, "net/dev")};
  c.laterFiles = {hostPath(Root::Proc, "stat"),        hostPath(Root::Proc, "net/dev"),
                  hostPath(Root::Proc, "meminfo"),     hostPath(Root::Proc, "vmstat"),
                  hostPath(Root::Etc, "lsb-release"),  hostPath(Root::Etc, "debian_version"),
                  hostPath(Root::Proc, "stat"),        hostPath(Root::Etc, "machine-id"),
                  hostPath(Root::Proc, "1/mountinfo")};
  c.processRoot = hostPath(Root::Proc, "");
  c.statfsPaths = {"/"};
  if (auto table = bv::sys::ReadMountTable()) {
    for (const auto& entry : *table) {
      if (!bv::stat::shouldSkipFilesystem(entry.fsType)) c.statfsPaths.push_back(entry.mountPoint);
    }
  }
  return c;
}

void collectOnce(const Collection& c) {
  for (const auto& file : c.firstFiles) readWhole(file);
  for (const auto& file : c.laterFiles) readWhole(file);
  struct utsname names;
  struct sysinfo info;
  ::uname(&names);
  ::uname(&names);
  ::sysinfo(&info);
  ::sysinfo(&info);
  listDirectory(c.processRoot);
  struct statfs stats;
  for (const auto& path : c.statfsPaths) ::statfs(path.c_str(), &stats);
}

double cpuMilliseconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RATE SECONDS\n", argv[0]);
    return 2;
  }
  const double rate = std::atof(argv[1]);
  const double seconds = std::atof(argv[2]);
  if (rate <= 0 || seconds <= 0) return 2;
  const Collection collection = collectionOfThisMachine();
  const auto gap = std::chrono::duration<double>(1.0 / rate);
  const long count = static_cast<long>(rate * seconds);
  const double before = cpuMilliseconds();
  for (long i = 0; i < count; ++i) {
    collectOnce(collection);
    std::this_thread::sleep_for(gap);
  }
  std::printf("rate=%g collections=%ld cpu_ms_per_collection=%.4f\n", rate, count,
              (cpuMilliseconds() - before) / static_cast<double>(count));
  return 0;
}
