#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include "metrics/readings.hpp"

namespace bv::metrics {
namespace {

// The lines of `text` that start with `prefix`, each ended by a line feed.
std::string linesStarting(const std::string& text, std::string_view prefix) {
  std::string picked;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with(prefix)) picked.append(line).append("\n");
    start = end + 1;
  }
  return picked;
}

MetricReadings allFailed() {
  MetricReadings readings;
  readings.net = Error{"open /proc/net/dev: no such file or directory"};
  readings.memory = Error{"x"};
  readings.swap = Error{"x"};
  readings.host = Error{"x"};
  readings.root = Error{"statfs timed out after 5s"};
  readings.filesystems = Error{"x"};
  return readings;
}

TEST(MetricsExposition, FailedReadingsShowAsZeroAndTheirFamiliesStayOut) {
  EXPECT_EQ(writeExposition(allFailed()),
            "# HELP brisvane_build_info The agent's version, as a label; always 1.\n"
            "# TYPE brisvane_build_info gauge\n"
            "brisvane_build_info{version=\"1.0\"} 1\n"
            "# HELP brisvane_reading_success 1 when the reading succeeded in this scrape, 0 when "
            "it failed.\n"
            "# TYPE brisvane_reading_success gauge\n"
            "brisvane_reading_success{reading=\"cpu\"} 0\n"
            "brisvane_reading_success{reading=\"network\"} 0\n"
            "brisvane_reading_success{reading=\"memory\"} 0\n"
            "brisvane_reading_success{reading=\"swap\"} 0\n"
            "brisvane_reading_success{reading=\"host\"} 0\n"
            "brisvane_reading_success{reading=\"root_filesystem\"} 0\n"
            "brisvane_reading_success{reading=\"filesystems\"} 0\n");
}

TEST(MetricsExposition, CpuSecondsPerCpuAndModeScaledToTheTickRate) {
  MetricReadings readings = allFailed();
  sys::CpuTimes cpu0;
  cpu0.name = "cpu0";
  cpu0.user = 741.44;  // the reader's seconds at 100 ticks a second
  cpu0.idle = 2;
  cpu0.guest = 9;  // inside user already: not a mode of its own
  readings.cpu = {cpu0};
  readings.ticksPerSecond = 250;
  const std::string text = writeExposition(readings);
  EXPECT_EQ(linesStarting(text, "brisvane_cpu"),
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"user\"} 296.576\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"nice\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"system\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 0.8\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"iowait\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"irq\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"softirq\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"steal\"} 0\n");
  EXPECT_NE(text.find("# TYPE brisvane_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("brisvane_reading_success{reading=\"cpu\"} 1\n"), std::string::npos);
}

TEST(MetricsExposition, LabelValuesFromOutsideAreEscaped) {
  MetricReadings readings = allFailed();
  sys::NicCounters nic;
  nic.name = "we\"ird\\0";
  nic.rxBytes = 18446744073709551615u;
  nic.txBytes = 7;
  readings.net = sys::NicSample{nic};
  sys::UsageRecord usage{.total = 100, .free = 40, .used = 50, .percent = 55.5};
  readings.filesystems = std::vector<Filesystem>{
      {{"/dev/sdb1", "/mnt/my disk\nx", "ext4"}, usage},
      {{"srv:/export", "/net/\xFF", "nfs4"}, Error{"statfs timed out after 5s"}},
  };
  const std::string text = writeExposition(readings);
  EXPECT_EQ(linesStarting(text, "brisvane_network"),
            "brisvane_network_receive_bytes_total{interface=\"we\\\"ird\\\\0\"} "
            "18446744073709551615\n"
            "brisvane_network_transmit_bytes_total{interface=\"we\\\"ird\\\\0\"} 7\n");
  EXPECT_EQ(linesStarting(text, "brisvane_filesystem"),
            "brisvane_filesystem_size_bytes{device=\"/dev/sdb1\",fstype=\"ext4\","
            "mountpoint=\"/mnt/my disk\\nx\"} 100\n"
            "brisvane_filesystem_free_bytes{device=\"/dev/sdb1\",fstype=\"ext4\","
            "mountpoint=\"/mnt/my disk\\nx\"} 40\n"
            "brisvane_filesystem_used_bytes{device=\"/dev/sdb1\",fstype=\"ext4\","
            "mountpoint=\"/mnt/my disk\\nx\"} 50\n"
            "brisvane_filesystem_reading_success{device=\"/dev/sdb1\",fstype=\"ext4\","
            "mountpoint=\"/mnt/my disk\\nx\"} 1\n"
            "brisvane_filesystem_reading_success{device=\"srv:/export\",fstype=\"nfs4\","
            "mountpoint=\"/net/\xEF\xBF\xBD\"} 0\n");
}

TEST(MetricsExposition, RootHostMemoryAndSwapAsGauges) {
  MetricReadings readings = allFailed();
  readings.root = sys::UsageRecord{.total = 1000, .free = 50, .used = 900, .percent = 0};
  sys::HostRecord host;
  host.hostname = "web-1";
  host.bootTime = 1797350330;
  host.procs = 123;
  host.kernelVersion = "6.1.0-13-amd64";
  host.kernelArch = "x86_64";
  host.virtualizationSystem = "kvm";
  host.virtualizationRole = "guest";
  host.hostid = "abc";
  readings.host = host;
  sys::SwapMemory swap;
  swap.total = 8;
  swap.used = 3;
  swap.free = 5;
  readings.swap = swap;
  const std::string text = writeExposition(readings);
  EXPECT_EQ(linesStarting(text, "brisvane_root"),
            "brisvane_root_filesystem_size_bytes 1000\n"
            "brisvane_root_filesystem_free_bytes 50\n"
            "brisvane_root_filesystem_used_bytes 900\n");
  EXPECT_EQ(linesStarting(text, "brisvane_host_info"),
            "brisvane_host_info{hostname=\"web-1\",kernel_version=\"6.1.0-13-amd64\","
            "kernel_arch=\"x86_64\",virtualization_system=\"kvm\",virtualization_role=\"guest\","
            "host_id=\"abc\"} 1\n");
  EXPECT_EQ(linesStarting(text, "brisvane_boot"), "brisvane_boot_time_seconds 1797350330\n");
  EXPECT_EQ(linesStarting(text, "brisvane_processes"), "brisvane_processes 123\n");
  EXPECT_EQ(linesStarting(text, "brisvane_swap"),
            "brisvane_swap_total_bytes 8\nbrisvane_swap_used_bytes 3\nbrisvane_swap_free_bytes 5\n");
}

TEST(ListedFilesystems, PseudoFilesystemsOutAndTheTopMountOfAPointKept) {
  const std::vector<sys::MountEntry> table = {
      {"/dev/sda1", "/", "ext4"},
      {"proc", "/proc", "proc"},
      {"tmpfs", "/run", "tmpfs"},
      {"/dev/sdb1", "/data", "ext4"},
      {"/dev/sdc1", "/srv", "xfs"},
      {"/dev/sdd1", "/data", "btrfs"},  // mounted over the first /data
  };
  const std::vector<sys::MountEntry> listed = {
      {"/dev/sda1", "/", "ext4"},
      {"/dev/sdc1", "/srv", "xfs"},
      {"/dev/sdd1", "/data", "btrfs"},
  };
  EXPECT_EQ(listedFilesystems(table), listed);
}

}  // namespace
}  // namespace bv::metrics
