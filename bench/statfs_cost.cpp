// What the statfs calls of one status request cost when they go through the
// helper process (one hand-off each way, the calls in the helper), against
// the same calls made directly on the calling thread, at a given rate.
// CPU is the caller's plus the helper's (read from /proc before the helper
// is let go), so the hand-off is charged on both sides.
//
//   statfs_cost RATE SECONDS    (requests per second; prints two lines)

#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "stat/disk.hpp"
#include "sysreadings/disks/mounts.hpp"
#include "sysreadings/disks/usage.hpp"

namespace {

std::vector<std::string> pathsOfThisMachine() {
  std::vector<std::string> paths{"/"};
  if (auto table = bv::sys::ReadMountTable()) {
    for (const auto& entry : *table) {
      if (!bv::stat::shouldSkipFilesystem(entry.fsType)) paths.push_back(entry.mountPoint);
    }
  }
  return paths;
}

double ownCpuMs() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// CPU time of the children still running (the helpers), in ms, from
// schedstat (nanoseconds: clock ticks are too coarse for a few calls).
double childrenCpuMs() {
  double ms = 0;
  std::ifstream list("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  pid_t child;
  while (list >> child) {
    std::ifstream file("/proc/" + std::to_string(child) + "/schedstat");
    double ns = 0;
    if (file >> ns) ms += ns / 1e6;
  }
  return ms;
}

template <class Request>
void measure(const char* how, double rate, long count, std::size_t paths, Request request) {
  const auto gap = std::chrono::duration<double>(1.0 / rate);
  request();  // the helper started, outside the measure
  const double own = ownCpuMs(), children = childrenCpuMs();
  for (long i = 0; i < count; ++i) {
    request();
    std::this_thread::sleep_for(gap);
  }
  const double ownMs = ownCpuMs() - own, childMs = childrenCpuMs() - children;
  std::printf("how=%s rate=%g requests=%ld paths=%zu cpu_ms_per_request=%.4f own=%.4f helper=%.4f\n",
              how, rate, count, paths, (ownMs + childMs) / static_cast<double>(count),
              ownMs / static_cast<double>(count), childMs / static_cast<double>(count));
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
  const std::vector<std::string> paths = pathsOfThisMachine();
  const long count = static_cast<long>(rate * seconds);
  measure("direct", rate, count, paths.size(), [&] {
    struct statfs stats;
    for (const auto& path : paths) ::statfs(path.c_str(), &stats);
  });
  measure("helper", rate, count, paths.size(), [&] {
    auto usages = bv::sys::readUsages(paths);
    if (!usages.front().ok()) std::abort();
  });
  return 0;
}
