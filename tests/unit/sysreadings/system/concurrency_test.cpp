// The shared state of the readings under many threads at once: the
// virtualization cache and the registry of statfs calls. Run under
// ThreadSanitizer in CI, where a data race fails the run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "unit/sysreadings/host/host_test_support.hpp"
#include "sysreadings/statfs/bounded_statfs.hpp"
#include "sysreadings/host/virtualization.hpp"
#include "unit/sysreadings/statfs/hung_system.hpp"

namespace bv::sys {
namespace {

using namespace std::chrono_literals;

// Each thread runs its own copy of `fn` with its index. All are joined before the return, so
// locals captured by reference outlive the threads and their counts are final when the caller
// checks them.
template <class Fn>
void onThreads(int threads, Fn fn) {
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) running.emplace_back(fn, i);
  for (auto& thread : running) thread.join();
}

TEST(Concurrent, ProbesAgreeOnTheCachedPair) {
  hosttest::FixtureRoots roots;
  roots.proc.write("self/cgroup", "0::/docker/1\n");
  // Emptied before the threads start, so that they race to fill the cache instead of finding a
  // pair left by an earlier test.
  resetVirtualizationCacheForTesting();
  std::atomic<int> differing{0};
  onThreads(8, [&](int) {
    for (int i = 0; i < 50; ++i) {
      differing += ProbeVirtualization() != Virtualization{"docker", "guest"};
    }
  });
  EXPECT_EQ(differing, 0);
  // Later tests must not be given this fixture's docker pair.
  resetVirtualizationCacheForTesting();
}

TEST(Concurrent, ReadersOfOnePathGetItsStatistics) {
  testsupport::HungSystem system;
  system.answers["/data"] = FsStats{1024, 8, 2, 2, 0, 0};
  std::atomic<int> failed{0};
  onThreads(8, [&](int) {
    for (int i = 0; i < 50; ++i) {
      auto stats = statfsWithin("/data", system, 5000ms);
      // `||` stops at a failure, so `stats` is dereferenced only when it holds a value.
      failed += !stats.ok() || stats->blocks != 8;
    }
  });
  EXPECT_EQ(failed, 0);
  // An upper bound: 8 threads × 50 rounds make 400 requests, and readers may share a call.
  EXPECT_LE(system.callsOf("/data"), 400);
}

TEST(Concurrent, AHungPathCostsOneCallWhateverTheReaders) {
  testsupport::HungSystem system;
  system.hung = {"/mnt/nfs"};
  std::atomic<int> succeeded{0};
  onThreads(8, [&](int) {
    for (int i = 0; i < 5; ++i) succeeded += statfsWithin("/mnt/nfs", system, 20ms).ok();
  });
  EXPECT_EQ(succeeded, 0);
  // All 40 requests give up after 20 ms, yet later ones must not start a second call while the
  // first still hangs.
  EXPECT_EQ(system.callsOf("/mnt/nfs"), 1);
}

}  // namespace
}  // namespace bv::sys
