/*
 * Builds a fixed proc, sys, etc and dev tree and hands out its location as HOST_* environment
 * entries. The tree is complete once constructed; startTicking() then adds a thread that keeps
 * rewriting proc/stat until the destructor stops it. That thread and the test share the tree, and
 * the atomic flag is their one signal.
 */
#include "fixture_host.hpp"

#include <cstdio>
#include <chrono>

namespace blackbox {
namespace {

// The per-core lines move while the total line stays fixed. From one tick to the next a core gains
// 1 busy and 3 idle, so over any window it is 25% busy: 25 ticks give 25 busy of 100.
std::string statAt(unsigned tick) {
  std::string busy = std::to_string(50 + tick), idle = std::to_string(400 + 3 * tick);
  return "cpu  100 0 100 800 0 0 0 0 0 0\n"
         "cpu0 " + busy + " 0 50 " + idle + " 0 0 0 0 0 0\n"
         "cpu1 " + busy + " 0 50 " + idle + " 0 0 0 0 0 0\n"
         "intr 1\n"
         "btime 1700000000\n";
}

}  // namespace

FixtureHost::FixtureHost() {
  tree_.write("proc/stat", statAt(0));
  tree_.write("proc/net/dev",
              "Inter-|   Receive                            |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
              "packets errs drop fifo colls carrier compressed\n"
              "    lo:    1000      10    0    0    0     0          0         0     1000      "
              "10    0    0    0     0       0          0\n"
              "  eth0:    5000      50    0    0    0     0          0         0     3000      "
              "30    0    0    0     0       0          0\n");
  tree_.write("proc/meminfo",
              "MemTotal:        4096 kB\nMemFree:         1024 kB\nMemAvailable:    2048 kB\n"
              "Buffers:          512 kB\nCached:           256 kB\n");
  tree_.write("proc/vmstat", "pswpin 3\n");
  tree_.write("proc/1/mountinfo", "");
  tree_.mkdir("proc/1");
  tree_.mkdir("proc/42");
  tree_.mkdir("sys/class");
  tree_.write("etc/os-release", "ID=debian\nVERSION=\"12 (bookworm)\"\n");
  tree_.write("etc/machine-id", "abcdef0123456789abcdef0123456789\n");
  tree_.mkdir("dev");
}

FixtureHost::~FixtureHost() {
  // Clear the flag before joining, or the loop would not end. Without startTicking() there is no
  // thread, and join() would throw.
  ticking_ = false;
  if (ticker_.joinable()) ticker_.join();
}

void FixtureHost::startTicking() {
  // Set before the thread starts, since the loop tests it first. Call this once: assigning over a
  // running std::thread terminates the process.
  ticking_ = true;
  ticker_ = std::thread([this] {
    for (unsigned tick = 1; ticking_; ++tick) {
      // Replace the file whole, so a reader never sees half of it.
      tree_.write("proc/stat.next", statAt(tick));
      std::rename((tree_.root() + "/proc/stat.next").c_str(), (tree_.root() + "/proc/stat").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

std::vector<std::string> FixtureHost::env() const {
  const std::string& root = tree_.root();
  return {"HOST_PROC=" + root + "/proc", "HOST_SYS=" + root + "/sys", "HOST_ETC=" + root + "/etc",
          "HOST_DEV=" + root + "/dev"};
}

}  // namespace blackbox
