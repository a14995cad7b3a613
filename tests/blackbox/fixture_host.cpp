#include "fixture_host.hpp"

namespace blackbox {

FixtureHost::FixtureHost() {
  tree_.write("proc/stat",
              "cpu  100 0 100 800 0 0 0 0 0 0\n"
              "cpu0 50 0 50 400 0 0 0 0 0 0\n"
              "cpu1 50 0 50 400 0 0 0 0 0 0\n"
              "intr 1\n"
              "btime 1700000000\n");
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

std::vector<std::string> FixtureHost::env() const {
  const std::string& root = tree_.path();
  return {"HOST_PROC=" + root + "/proc", "HOST_SYS=" + root + "/sys", "HOST_ETC=" + root + "/etc",
          "HOST_DEV=" + root + "/dev"};
}

}  // namespace blackbox
