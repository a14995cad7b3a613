/*
 * Checks the metrics page that writeExposition renders from a set of readings, in the Prometheus
 * text format. Each test starts from readings marked as failed, fills in the ones it is about and
 * compares the lines of the matching families. This covers unit conversion, label escaping, metric
 * types, and the success line that tells a failed reading from a good one. The expected text also
 * fixes the order of series, so reordering the output breaks these tests even where a scraper
 * would not care.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include "metrics/readings.hpp"
#include "unit/support/processes.hpp"

namespace bv::metrics {
namespace {

using bv::testsupport::linesStarting;

// Matches a whole line only: the text must start with it or have a newline before it, and a
// newline must follow. A search for the bare text would also accept a longer line, such as a value
// of 10 where 1 is meant.
bool holdsLine(const std::string& text, const std::string& line) {
  return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

// The starting point for the tests below, so that families they do not fill stay out of the page.
// The cpu reading is not assigned here; its default state is expected to show as 0 as well.
MetricReadings allFailed() {
  MetricReadings readings;
  readings.activity = Error{"open /proc/stat: no such file or directory"};
  readings.load = Error{"x"};
  readings.net = Error{"open /proc/net/dev: no such file or directory"};
  readings.memory = Error{"x"};
  readings.swap = Error{"x"};
  readings.vmstat = Error{"x"};
  readings.disks = Error{"x"};
  readings.pressure = Error{"x"};
  readings.host = Error{"x"};
  readings.root = Error{"statfs timed out after 5s"};
  readings.filesystems = Error{"x"};
  return readings;
}

TEST(MetricsExposition, FailedReadingsShowAsZeroAndTheirFamiliesStayOut) {
  // Compares the whole page, so a family that appears in spite of its failed reading is caught.
  // Error messages such as the statfs timeout do not reach the page: a failure shows only as a 0.
  EXPECT_EQ(writeExposition(allFailed()),
            "# HELP brisvane_build_info The agent's version, as a label; always 1.\n"
            "# TYPE brisvane_build_info gauge\n"
            "brisvane_build_info{version=\"1.0\"} 1\n"
            "# HELP brisvane_reading_success 1 when the reading succeeded in this scrape, 0 when "
            "it failed.\n"
            "# TYPE brisvane_reading_success gauge\n"
            "brisvane_reading_success{reading=\"cpu\"} 0\n"
            "brisvane_reading_success{reading=\"kernel_activity\"} 0\n"
            "brisvane_reading_success{reading=\"load_average\"} 0\n"
            "brisvane_reading_success{reading=\"network\"} 0\n"
            "brisvane_reading_success{reading=\"memory\"} 0\n"
            "brisvane_reading_success{reading=\"swap\"} 0\n"
            "brisvane_reading_success{reading=\"vmstat\"} 0\n"
            "brisvane_reading_success{reading=\"disk_io\"} 0\n"
            "brisvane_reading_success{reading=\"pressure\"} 0\n"
            "brisvane_reading_success{reading=\"host\"} 0\n"
            "brisvane_reading_success{reading=\"root_filesystem\"} 0\n"
            "brisvane_reading_success{reading=\"filesystems\"} 0\n");
}

TEST(MetricsExposition, CpuSecondsPerCpuAndModeScaledToTheTickRate) {
  MetricReadings readings = allFailed();
  sys::CpuTimes cpu0;
  cpu0.name = "cpu0";
  // The seconds were worked out at 100 ticks each, so they stand for 74144 ticks. At the true rate
  // of 250 that makes 74144 / 250 = 296.576 seconds, and the idle figure becomes 2 * 100 / 250 =
  // 0.8.
  cpu0.user = 741.44;  // the reader's seconds at 100 ticks a second
  cpu0.idle = 2;
  cpu0.guest = 9;  // inside user already: not a mode of its own
  readings.cpu = {cpu0};
  readings.ticksPerSecond = 250;
  const std::string text = writeExposition(readings);
  // The cpu label holds the bare number, without the "cpu" of the name. Modes at zero are written
  // too.
  EXPECT_EQ(linesStarting(text, "brisvane_cpu"),
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"user\"} 296.576\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"nice\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"system\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 0.8\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"iowait\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"irq\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"softirq\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"steal\"} 0\n");
  EXPECT_TRUE(holdsLine(text, "# TYPE brisvane_cpu_seconds_total counter"));
  EXPECT_TRUE(holdsLine(text, "brisvane_reading_success{reading=\"cpu\"} 1"));
}

TEST(MetricsExposition, KernelCountersLoadAndPaging) {
  MetricReadings readings = allFailed();
  readings.activity = sys::KernelActivity{763713, 17689, 3, 1};
  readings.load = sys::LoadAverage{2.34, 1.64, 0.98};
  // The largest uint64 must come out digit for digit; a detour through a double would round it to
  // 2^64.
  readings.vmstat = sys::VmstatCounts{1, 2, 3, 18446744073709551615u};
  const std::string text = writeExposition(readings);
  // Lines are picked by how they start, which leaves out the HELP and TYPE lines, as those begin
  // with "#". The types are checked separately below.
  EXPECT_EQ(linesStarting(text, "brisvane_context") + linesStarting(text, "brisvane_forks") +
                linesStarting(text, "brisvane_procs") + linesStarting(text, "brisvane_load") +
                linesStarting(text, "brisvane_vmstat"),
            "brisvane_context_switches_total 763713\n"
            "brisvane_forks_total 17689\n"
            "brisvane_procs_running 3\n"
            "brisvane_procs_blocked 1\n"
            "brisvane_load1 2.34\n"
            "brisvane_load5 1.64\n"
            "brisvane_load15 0.98\n"
            "brisvane_vmstat_pswpin_total 1\n"
            "brisvane_vmstat_pswpout_total 2\n"
            "brisvane_vmstat_pgfault_total 3\n"
            "brisvane_vmstat_pgmajfault_total 18446744073709551615\n");
  // Running totals are counters; figures that can fall, such as running processes and load, are
  // gauges.
  for (const char* type :
       {"# TYPE brisvane_context_switches_total counter", "# TYPE brisvane_forks_total counter",
        "# TYPE brisvane_procs_running gauge", "# TYPE brisvane_load1 gauge",
        "# TYPE brisvane_vmstat_pgfault_total counter"}) {
    EXPECT_TRUE(holdsLine(text, type)) << type;
  }
  // Each reading that was filled in must turn its own success line to 1.
  for (const char* reading : {"kernel_activity", "load_average", "vmstat"}) {
    EXPECT_TRUE(
        holdsLine(text, "brisvane_reading_success{reading=\"" + std::string(reading) + "\"} 1"))
        << reading;
  }
}

TEST(MetricsExposition, NetworkCountersBothWaysUnderTheDeviceLabel) {
  MetricReadings readings = allFailed();
  // The name holds a quote and a backslash followed by the digit 0. Both special characters need a
  // backslash in a label value, so the page shows we\"ird\\0. The fifo counts are set to 99, a
  // value that appears nowhere in the expected lines, so exporting them or adding them to errors
  // or drops would show.
  sys::NicCounters nic{.name = "we\"ird\\0",
                       .rxBytes = 18446744073709551615u,
                       .rxPackets = 2,
                       .rxErrors = 3,
                       .rxDrops = 4,
                       .rxFifo = 99,
                       .txBytes = 7,
                       .txPackets = 8,
                       .txErrors = 9,
                       .txDrops = 10,
                       .txFifo = 99};
  readings.net = sys::NicSample{nic};
  EXPECT_EQ(linesStarting(writeExposition(readings), "brisvane_network"),
            "brisvane_network_receive_bytes_total{device=\"we\\\"ird\\\\0\"} 18446744073709551615\n"
            "brisvane_network_receive_packets_total{device=\"we\\\"ird\\\\0\"} 2\n"
            "brisvane_network_receive_errs_total{device=\"we\\\"ird\\\\0\"} 3\n"
            "brisvane_network_receive_drop_total{device=\"we\\\"ird\\\\0\"} 4\n"
            "brisvane_network_transmit_bytes_total{device=\"we\\\"ird\\\\0\"} 7\n"
            "brisvane_network_transmit_packets_total{device=\"we\\\"ird\\\\0\"} 8\n"
            "brisvane_network_transmit_errs_total{device=\"we\\\"ird\\\\0\"} 9\n"
            "brisvane_network_transmit_drop_total{device=\"we\\\"ird\\\\0\"} 10\n");
}

TEST(MetricsExposition, DiskCountersInBytesAndSeconds) {
  MetricReadings readings = allFailed();
  // Sectors count as 512 bytes: 9306 * 512 = 4764672 read and 40000 * 512 = 20480000 written.
  // Times go from milliseconds to seconds, 58 becoming 0.058. The merged counts of 99 have no
  // series of their own and must not leak into the completed ones.
  sys::DiskStats disk{.name = "nvme0n1",
                      .readsCompleted = 146,
                      .readsMerged = 99,
                      .sectorsRead = 9306,
                      .readMs = 58,
                      .writesCompleted = 2000,
                      .writesMerged = 99,
                      .sectorsWritten = 40000,
                      .writeMs = 900,
                      .ioInProgress = 2,
                      .ioMs = 1100,
                      .weightedIoMs = 1300};
  readings.disks = std::vector<sys::DiskStats>{disk};
  const std::string text = writeExposition(readings);
  EXPECT_EQ(linesStarting(text, "brisvane_disk"),
            "brisvane_disk_reads_completed_total{device=\"nvme0n1\"} 146\n"
            "brisvane_disk_writes_completed_total{device=\"nvme0n1\"} 2000\n"
            "brisvane_disk_read_bytes_total{device=\"nvme0n1\"} 4764672\n"
            "brisvane_disk_written_bytes_total{device=\"nvme0n1\"} 20480000\n"
            "brisvane_disk_read_time_seconds_total{device=\"nvme0n1\"} 0.058\n"
            "brisvane_disk_write_time_seconds_total{device=\"nvme0n1\"} 0.9\n"
            "brisvane_disk_io_now{device=\"nvme0n1\"} 2\n"
            "brisvane_disk_io_time_seconds_total{device=\"nvme0n1\"} 1.1\n"
            "brisvane_disk_io_time_weighted_seconds_total{device=\"nvme0n1\"} 1.3\n");
  // The number of operations in progress rises and falls, so it is a gauge among counters.
  EXPECT_TRUE(holdsLine(text, "# TYPE brisvane_disk_io_now gauge"));
  EXPECT_TRUE(holdsLine(text, "# TYPE brisvane_disk_read_bytes_total counter"));
  EXPECT_TRUE(holdsLine(text, "brisvane_reading_success{reading=\"disk_io\"} 1"));
}

TEST(MetricsExposition, PressureWhereTheKernelHasIt) {
  struct Case {
    const char* what;
    // Three outcomes have to stay apart: an Error, a successful reading that found no pressure
    // support, and one that found figures.
    Result<std::optional<sys::Pressure>> pressure;
    std::string lines;    // of brisvane_pressure
    std::string success;  // its reading_success line, "" for none
  };
  // Figures are microseconds, each pair holding waiting time first and stalled time second:
  // 1500000 gives 1.5 seconds and 2 gives 2e-06. The cpu pair has a stalled figure of 0 here, yet
  // no cpu stalled line is expected.
  sys::Pressure full{{1500000, 0}, {2, 3}, {250000, 500000}};
  // A missing second figure leaves the stalled line out instead of writing 0, which would claim
  // that nothing ever stalled.
  sys::Pressure early{{1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}};
  // A kernel without pressure figures gets no success line at all, neither 1 nor 0, so it does not
  // look like a failure that needs attention.
  const Case cases[] = {
      {"all lines", std::optional<sys::Pressure>{full},
       "brisvane_pressure_cpu_waiting_seconds_total 1.5\n"
       "brisvane_pressure_memory_waiting_seconds_total 2e-06\n"
       "brisvane_pressure_memory_stalled_seconds_total 3e-06\n"
       "brisvane_pressure_io_waiting_seconds_total 0.25\n"
       "brisvane_pressure_io_stalled_seconds_total 0.5\n",
       "brisvane_reading_success{reading=\"pressure\"} 1"},
      {"no full lines", std::optional<sys::Pressure>{early},
       "brisvane_pressure_cpu_waiting_seconds_total 1e-06\n"
       "brisvane_pressure_memory_waiting_seconds_total 2e-06\n"
       "brisvane_pressure_io_waiting_seconds_total 3e-06\n",
       "brisvane_reading_success{reading=\"pressure\"} 1"},
      {"a kernel without it", std::optional<sys::Pressure>{}, "", ""},
      {"failed", Error{"x"}, "", "brisvane_reading_success{reading=\"pressure\"} 0"},
  };
  for (const auto& c : cases) {
    MetricReadings readings = allFailed();
    readings.pressure = c.pressure;
    const std::string text = writeExposition(readings);
    EXPECT_EQ(linesStarting(text, "brisvane_pressure"), c.lines) << c.what;
    // The expected line is stored without its newline; an empty one must stay empty, as adding a
    // newline would never match.
    EXPECT_EQ(linesStarting(text, "brisvane_reading_success{reading=\"pressure\"}"),
              c.success.empty() ? "" : c.success + "\n")
        << c.what;
  }
}

// Pairs a mount with its own result, so that one mount can fail while the others in the same list
// keep their figures.
Filesystem mounted(sys::MountEntry mount, Result<sys::FsStats> stats) {
  return Filesystem{std::move(mount), std::move(stats)};
}

// The node exporter's names: free counts the reserved blocks, avail does not.
TEST(MetricsExposition, FilesystemFiguresUnderEscapedLabels) {
  MetricReadings readings = allFailed();
  // Sizes are block counts times the block size. For the first mount that is 4096 * 1000 = 4096000
  // in size, 4096 * 300 = 1228800 free and 4096 * 100 = 409600 available. Used space is size less
  // free, 4096 * 700 = 2867200, so the reserved blocks do not count as used. The last two figures
  // are the inodes, in total and free, written without scaling.
  readings.filesystems = std::vector<Filesystem>{
      mounted({"/dev/sdb1", "/mnt/my disk\nx", "ext4"}, sys::FsStats{4096, 1000, 300, 100, 10, 4}),
      mounted({"srv:/export", "/net/\xFF", "nfs4"}, Error{"statfs timed out after 5s"}),
      mounted({"/dev/loop0", "/snap/core/1", "squashfs", true}, sys::FsStats{1024, 8, 0, 0, 3, 0}),
  };
  // A newline in a mount point has to become \n, since a raw one would cut the sample line in two.
  const std::string sdb = "{device=\"/dev/sdb1\",fstype=\"ext4\",mountpoint=\"/mnt/my disk\\nx\"}";
  const std::string loop =
      "{device=\"/dev/loop0\",fstype=\"squashfs\",mountpoint=\"/snap/core/1\"}";
  // Series are grouped by family, not by mount: both mounts appear under one name before the next
  // name starts, as the text format wants it. The mount whose statfs failed has no figures, only a
  // success line of 0, and its 0xFF byte is replaced by U+FFFD because label values must be UTF-8.
  // The read-only flag comes from the fourth field of the mount entry, which only the squashfs
  // mount sets.
  EXPECT_EQ(linesStarting(writeExposition(readings), "brisvane_filesystem"),
            "brisvane_filesystem_size_bytes" + sdb +
                " 4096000\n"
                "brisvane_filesystem_size_bytes" +
                loop +
                " 8192\n"
                "brisvane_filesystem_free_bytes" +
                sdb +
                " 1228800\n"
                "brisvane_filesystem_free_bytes" +
                loop +
                " 0\n"
                "brisvane_filesystem_avail_bytes" +
                sdb +
                " 409600\n"
                "brisvane_filesystem_avail_bytes" +
                loop +
                " 0\n"
                "brisvane_filesystem_used_bytes" +
                sdb +
                " 2867200\n"
                "brisvane_filesystem_used_bytes" +
                loop +
                " 8192\n"
                "brisvane_filesystem_files" +
                sdb +
                " 10\n"
                "brisvane_filesystem_files" +
                loop +
                " 3\n"
                "brisvane_filesystem_files_free" +
                sdb +
                " 4\n"
                "brisvane_filesystem_files_free" +
                loop +
                " 0\n"
                "brisvane_filesystem_readonly" +
                sdb +
                " 0\n"
                "brisvane_filesystem_readonly" +
                loop +
                " 1\n"
                "brisvane_filesystem_reading_success" +
                sdb +
                " 1\n"
                "brisvane_filesystem_reading_success{device=\"srv:/export\",fstype=\"nfs4\","
                "mountpoint=\"/net/\xEF\xBF\xBD\"} 0\n"
                "brisvane_filesystem_reading_success" +
                loop + " 1\n");
}

// As /stat's partition list: a mount of no size (devpts) is no filesystem.
TEST(MetricsExposition, AFilesystemOfNoSizeHasNoSeries) {
  MetricReadings readings = allFailed();
  // The statfs result is a success with 0 blocks, so it is the size that keeps this mount out, not
  // an error.
  readings.filesystems = std::vector<Filesystem>{
      mounted({"devpts", "/dev/pts", "devpts"}, sys::FsStats{4096, 0, 0, 0, 0, 0}),
  };
  const std::string text = writeExposition(readings);
  // The prefix also covers the success line of each mount, so not even that one may appear.
  EXPECT_EQ(linesStarting(text, "brisvane_filesystem"), "");
  // Leaving out the only mount does not make the reading as a whole a failure.
  EXPECT_TRUE(holdsLine(text, "brisvane_reading_success{reading=\"filesystems\"} 1"));
}

TEST(MetricsExposition, RootHostMemoryAndSwapAsGauges) {
  MetricReadings readings = allFailed();
  // The same arithmetic as for the mounts, without labels: 10 * 100 = 1000 in size, 100 free, 50
  // available and 10 * (100 - 10) = 900 used.
  readings.root = sys::FsStats{.bsize = 10, .blocks = 100, .bfree = 10, .bavail = 5};
  // One host record feeds three families: its strings become labels of the info series, while the
  // boot time and the process count are gauges of their own.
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
            "brisvane_root_filesystem_free_bytes 100\n"
            "brisvane_root_filesystem_avail_bytes 50\n"
            "brisvane_root_filesystem_used_bytes 900\n");
  // The info series always carries the value 1; what it has to tell is in the labels. Their order
  // is fixed by this text and is not alphabetical.
  EXPECT_EQ(linesStarting(text, "brisvane_host_info"),
            "brisvane_host_info{hostname=\"web-1\",kernel_version=\"6.1.0-13-amd64\","
            "kernel_arch=\"x86_64\",virtualization_system=\"kvm\",virtualization_role=\"guest\","
            "host_id=\"abc\"} 1\n");
  // The boot time must keep all ten digits, as a shortened or exponent form could lose seconds.
  EXPECT_EQ(linesStarting(text, "brisvane_boot"), "brisvane_boot_time_seconds 1797350330\n");
  EXPECT_EQ(linesStarting(text, "brisvane_processes"), "brisvane_processes 123\n");
  // The swap figures are bytes already and pass through without scaling.
  EXPECT_EQ(
      linesStarting(text, "brisvane_swap"),
      "brisvane_swap_total_bytes 8\nbrisvane_swap_used_bytes 3\nbrisvane_swap_free_bytes 5\n");
}

}  // namespace
}  // namespace bv::metrics
