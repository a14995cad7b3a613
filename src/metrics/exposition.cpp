/*
 * Turns one set of readings into Prometheus text, with a single TextWriter collecting the output.
 * writeExposition puts the version and the success gauges first, then the families of the
 * readings; apart from the CPU's, those of a failed reading are left out, and its gauge shows 0
 * instead. Families with one sample per device or mount come from tables that pair a name with a
 * member pointer or a function. There the outer loop runs over the families and the inner one over
 * the devices, which keeps the samples of a family together as the text format requires.
 */
#include "metrics/exposition.hpp"

#include <array>
#include <vector>

#include "prom/text_writer.hpp"
#include "sysreadings/disks/usage.hpp"

namespace bv::metrics {
namespace {

using prom::MetricType;
using prom::TextWriter;

// Pairs a mode label with the member that holds its seconds, so writeCpu needs one loop rather
// than a line per mode.
struct CpuMode {
  std::string_view name;
  double sys::CpuTimes::*seconds;
};
// guest and guest_nice are already counted in user and nice, so they stay out:
// summing the modes gives the time that passed.
constexpr std::array<CpuMode, 8> kCpuModes = {{
    {"user", &sys::CpuTimes::user},
    {"nice", &sys::CpuTimes::nice},
    {"system", &sys::CpuTimes::system},
    {"idle", &sys::CpuTimes::idle},
    {"iowait", &sys::CpuTimes::iowait},
    {"irq", &sys::CpuTimes::irq},
    {"softirq", &sys::CpuTimes::softirq},
    {"steal", &sys::CpuTimes::steal},
}};

// The reader turns ticks into seconds at 100 a second; other tick rates are
// scaled here, by one fixed factor, so a counter that did not move stays equal.
void writeCpu(TextWriter& out, const sys::CpuSample& cpu, std::uint64_t ticksPerSecond) {
  // At 250 ticks a second the factor is 0.4: 500 ticks arrive as 5 seconds and leave as 2. The
  // rate must be above 0.
  const double scale = 100.0 / static_cast<double>(ticksPerSecond);
  out.family("brisvane_cpu_seconds_total", MetricType::Counter,
             "Time each CPU spent in each mode since boot, from /proc/stat.");
  for (const sys::CpuTimes& times : cpu) {
    std::string_view name = times.name;
    // A name such as cpu0 becomes the label value 0; a name without the prefix is kept as it is.
    if (name.starts_with("cpu")) name.remove_prefix(3);
    for (const CpuMode& mode : kCpuModes) {
      // Member access binds before the pointer to member, and that before the product, so this is
      // (times.*(mode.seconds)) * scale.
      out.sample({{"cpu", name}, {"mode", mode.name}}, times.*mode.seconds * scale);
    }
  }
}

// A family of one sample without labels; the value a count or a double.
template <class Value>
void single(TextWriter& out, std::string_view name, MetricType type, std::string_view help,
            Value value) {
  // The family has to be opened before its sample, because the sample call itself names no family.
  out.family(name, type, help);
  out.sample({}, value);
}

// Value is deduced and handed on unchanged, so a 64-bit count reaches the sample call as an
// integer and not as a double, which is exact only up to 2^53.
template <class Value>
void gauge(TextWriter& out, std::string_view name, std::string_view help, Value value) {
  single(out, name, MetricType::Gauge, help, value);
}

template <class Value>
void counter(TextWriter& out, std::string_view name, std::string_view help, Value value) {
  single(out, name, MetricType::Counter, help, value);
}

// The first two figures only grow until the next boot and are counters; the other two rise and
// fall, so they are gauges and must not be put through a rate.
void writeActivity(TextWriter& out, const sys::KernelActivity& activity) {
  counter(out, "brisvane_context_switches_total", "Context switches since boot, from /proc/stat.",
          activity.contextSwitches);
  counter(out, "brisvane_forks_total", "Processes and threads created since boot, from /proc/stat.",
          activity.forks);
  gauge(out, "brisvane_procs_running", "Tasks runnable now, from /proc/stat.",
        activity.procsRunning);
  gauge(out, "brisvane_procs_blocked", "Tasks waiting for I/O now, from /proc/stat.",
        activity.procsBlocked);
}

void writeLoad(TextWriter& out, const sys::LoadAverage& load) {
  gauge(out, "brisvane_load1", "Load average over 1 minute, from /proc/loadavg.", load.one);
  gauge(out, "brisvane_load5", "Load average over 5 minutes, from /proc/loadavg.", load.five);
  gauge(out, "brisvane_load15", "Load average over 15 minutes, from /proc/loadavg.", load.fifteen);
}

// One row describes one exported family; counter points to the member that the sample of each
// interface is read from.
struct NicFamily {
  std::string_view name, help;
  std::uint64_t sys::NicCounters::*counter;
};
// The array size has to match the rows. A surplus row does not compile, but a missing one leaves
// an entry with an empty name and a null member pointer, which writeNet would then use.
constexpr std::array<NicFamily, 8> kNicFamilies = {{
    {"brisvane_network_receive_bytes_total", "Bytes received by each network interface.",
     &sys::NicCounters::rxBytes},
    {"brisvane_network_receive_packets_total", "Packets received by each network interface.",
     &sys::NicCounters::rxPackets},
    {"brisvane_network_receive_errs_total", "Receive errors of each network interface.",
     &sys::NicCounters::rxErrors},
    {"brisvane_network_receive_drop_total", "Received packets that each network interface dropped.",
     &sys::NicCounters::rxDrops},
    {"brisvane_network_transmit_bytes_total", "Bytes sent by each network interface.",
     &sys::NicCounters::txBytes},
    {"brisvane_network_transmit_packets_total", "Packets sent by each network interface.",
     &sys::NicCounters::txPackets},
    {"brisvane_network_transmit_errs_total", "Transmit errors of each network interface.",
     &sys::NicCounters::txErrors},
    {"brisvane_network_transmit_drop_total", "Packets to send that each network interface dropped.",
     &sys::NicCounters::txDrops},
}};

void writeNet(TextWriter& out, const sys::NicSample& net) {
  // Every interface is walked once per family, not every family once per interface, because
  // samples of one name may not be scattered through the text.
  for (const NicFamily& family : kNicFamilies) {
    out.family(family.name, MetricType::Counter, family.help);
    for (const sys::NicCounters& nic : net) out.sample({{"device", nic.name}}, nic.*family.counter);
  }
}

// The figures go out as read; the used gauge is not worked out here from the other ones.
void writeMemory(TextWriter& out, const sys::VirtualMemory& memory) {
  gauge(out, "brisvane_memory_total_bytes", "Usable memory.", memory.total);
  gauge(out, "brisvane_memory_available_bytes", "Memory available for new work without swapping.",
        memory.available);
  gauge(out, "brisvane_memory_used_bytes", "Memory in use: total less free, buffers and cache.",
        memory.used);
  gauge(out, "brisvane_memory_free_bytes", "Memory not used at all.", memory.free);
  gauge(out, "brisvane_memory_buffers_bytes", "Memory in block device buffers.", memory.buffers);
  gauge(out, "brisvane_memory_cached_bytes", "Memory in the page cache and reclaimable slab.",
        memory.cached);
}

void writeSwap(TextWriter& out, const sys::SwapMemory& swap) {
  gauge(out, "brisvane_swap_total_bytes", "Swap space.", swap.total);
  gauge(out, "brisvane_swap_used_bytes", "Swap space in use.", swap.used);
  gauge(out, "brisvane_swap_free_bytes", "Swap space free.", swap.free);
}

// Major faults are also part of pgfault, so adding the last two counters would count them twice.
void writeVmstat(TextWriter& out, const sys::VmstatCounts& vmstat) {
  counter(out, "brisvane_vmstat_pswpin_total", "Pages swapped in since boot, from /proc/vmstat.",
          vmstat.pswpin);
  counter(out, "brisvane_vmstat_pswpout_total", "Pages swapped out since boot, from /proc/vmstat.",
          vmstat.pswpout);
  counter(out, "brisvane_vmstat_pgfault_total", "Page faults since boot, from /proc/vmstat.",
          vmstat.pgfault);
  counter(out, "brisvane_vmstat_pgmajfault_total",
          "Page faults that had to read from disk since boot, from /proc/vmstat.",
          vmstat.pgmajfault);
}

// Tells writeDisks how to convert the raw field: Count goes out as it is, Sectors is multiplied up
// to bytes and Milliseconds is divided down to seconds.
enum class DiskUnit { Count, Sectors, Milliseconds };
// Unlike the network rows, these carry a type, since the requests under way are a gauge among
// counters.
struct DiskFamily {
  std::string_view name;
  MetricType type;
  std::string_view help;
  std::uint64_t sys::DiskStats::*field;
  DiskUnit unit;
};
// The unit has to fit both the field and the name: a time marked Count would go out in
// milliseconds under a name that promises seconds.
constexpr std::array<DiskFamily, 9> kDiskFamilies = {{
    {"brisvane_disk_reads_completed_total", MetricType::Counter,
     "Reads completed by each disk, from /proc/diskstats.", &sys::DiskStats::readsCompleted,
     DiskUnit::Count},
    {"brisvane_disk_writes_completed_total", MetricType::Counter, "Writes completed by each disk.",
     &sys::DiskStats::writesCompleted, DiskUnit::Count},
    {"brisvane_disk_read_bytes_total", MetricType::Counter, "Bytes read from each disk.",
     &sys::DiskStats::sectorsRead, DiskUnit::Sectors},
    {"brisvane_disk_written_bytes_total", MetricType::Counter, "Bytes written to each disk.",
     &sys::DiskStats::sectorsWritten, DiskUnit::Sectors},
    {"brisvane_disk_read_time_seconds_total", MetricType::Counter,
     "Time the reads of each disk took, added up.", &sys::DiskStats::readMs,
     DiskUnit::Milliseconds},
    {"brisvane_disk_write_time_seconds_total", MetricType::Counter,
     "Time the writes of each disk took, added up.", &sys::DiskStats::writeMs,
     DiskUnit::Milliseconds},
    {"brisvane_disk_io_now", MetricType::Gauge, "I/O requests each disk has under way now.",
     &sys::DiskStats::ioInProgress, DiskUnit::Count},
    {"brisvane_disk_io_time_seconds_total", MetricType::Counter,
     "Time each disk had I/O under way.", &sys::DiskStats::ioMs, DiskUnit::Milliseconds},
    {"brisvane_disk_io_time_weighted_seconds_total", MetricType::Counter,
     "Time each disk had I/O under way, times the requests under way.",
     &sys::DiskStats::weightedIoMs, DiskUnit::Milliseconds},
}};

void writeDisks(TextWriter& out, const std::vector<sys::DiskStats>& disks) {
  for (const DiskFamily& family : kDiskFamilies) {
    out.family(family.name, family.type, family.help);
    for (const sys::DiskStats& disk : disks) {
      const std::uint64_t raw = disk.*family.field;
      // The two branches call sample separately because their value types differ. One conditional
      // expression over all units would convert every value to double, large byte counts included.
      if (family.unit == DiskUnit::Milliseconds) {
        // The cast comes before the division to keep the fraction: 1500 ms gives 1.5, where
        // integer division would give 1.
        out.sample({{"device", disk.name}}, static_cast<double>(raw) / 1000.0);
      } else {
        // The kernel counts in one fixed sector unit whatever the block size of the device, so the
        // same constant serves each disk.
        out.sample({{"device", disk.name}},
                   family.unit == DiskUnit::Sectors ? raw * sys::kDiskSectorBytes : raw);
      }
    }
  }
}

// The kernel's pressure totals are in microseconds: 2500000 becomes 2.5.
double microsToSeconds(std::uint64_t micros) { return static_cast<double>(micros) / 1e6; }

// The node exporter's names: "waiting" where some task waited, "stalled"
// where all did. The CPU's "full" line means nothing for the whole system.
void writePressure(TextWriter& out, const sys::Pressure& pressure) {
  counter(out, "brisvane_pressure_cpu_waiting_seconds_total",
          "Time some task waited for a CPU, from /proc/pressure/cpu.",
          microsToSeconds(pressure.cpu.someMicros));
  counter(out, "brisvane_pressure_memory_waiting_seconds_total",
          "Time some task waited for memory, from /proc/pressure/memory.",
          microsToSeconds(pressure.memory.someMicros));
  // Without a "full" figure the family is left out, since a 0 would claim that the tasks never
  // stalled. The same holds for I/O below.
  if (pressure.memory.fullMicros) {
    counter(out, "brisvane_pressure_memory_stalled_seconds_total",
            "Time every task that could run waited for memory.",
            microsToSeconds(*pressure.memory.fullMicros));
  }
  counter(out, "brisvane_pressure_io_waiting_seconds_total",
          "Time some task waited for I/O, from /proc/pressure/io.",
          microsToSeconds(pressure.io.someMicros));
  if (pressure.io.fullMicros) {
    counter(out, "brisvane_pressure_io_stalled_seconds_total",
            "Time every task that could run waited for I/O.",
            microsToSeconds(*pressure.io.fullMicros));
  }
}

void writeHost(TextWriter& out, const sys::HostRecord& host) {
  // Sample values are numbers, so the text facts travel as labels on a constant 1. A change in one
  // of them, such as a new kernel version, starts a new series.
  out.family("brisvane_host_info", MetricType::Gauge, "Facts about the host, as labels; always 1.");
  out.sample({{"hostname", host.hostname},
              {"kernel_version", host.kernelVersion},
              {"kernel_arch", host.kernelArch},
              {"virtualization_system", host.virtualizationSystem},
              {"virtualization_role", host.virtualizationRole},
              {"host_id", host.hostid}},
             std::uint64_t{1});
  gauge(out, "brisvane_boot_time_seconds", "When the host booted, in seconds since the epoch.",
        host.bootTime);
  gauge(out, "brisvane_processes", "Processes on the host.", host.procs);
}

// The figures of one filesystem's statistics, as the node exporter names
// them: free counts the blocks reserved for root, avail does not.
using FsFigure = std::uint64_t (*)(const sys::FsStats&);
// Block counts become bytes through the block size: 1000 blocks of 4096 bytes are 4096000. listed
// relies on this product too, so a filesystem with no blocks counts as having no size.
std::uint64_t sizeOf(const sys::FsStats& s) { return s.blocks * s.bsize; }
std::uint64_t freeOf(const sys::FsStats& s) { return s.bfree * s.bsize; }
std::uint64_t availOf(const sys::FsStats& s) { return s.bavail * s.bsize; }
// Not derived from the three figures above; usageFromStats holds the rule for what counts as used.
std::uint64_t usedOf(const sys::FsStats& s) { return sys::usageFromStats(s).used; }

// The root statistics are read even when the mount table is not, so these families without labels
// can appear while the ones per mount are missing.
void writeRoot(TextWriter& out, const sys::FsStats& root) {
  gauge(out, "brisvane_root_filesystem_size_bytes", "Size of the root filesystem.", sizeOf(root));
  gauge(out, "brisvane_root_filesystem_free_bytes",
        "Bytes of the root filesystem free, those reserved for root included.", freeOf(root));
  gauge(out, "brisvane_root_filesystem_avail_bytes",
        "Bytes of the root filesystem free for ordinary users.", availOf(root));
  gauge(out, "brisvane_root_filesystem_used_bytes", "Bytes of the root filesystem in use.",
        usedOf(root));
}

// The row holds a function where the disk and network rows hold a member pointer, because most
// figures here are computed from two or more members.
struct FsFamily {
  std::string_view name, help;
  FsFigure figure;
};
// The lambdas capture nothing and therefore convert to FsFigure. They return file node counts,
// which must not be multiplied by the block size.
constexpr std::array<FsFamily, 6> kFsFamilies = {{
    {"brisvane_filesystem_size_bytes",
     "Size of each mounted filesystem that is not a pseudo filesystem.", sizeOf},
    {"brisvane_filesystem_free_bytes",
     "Bytes of each filesystem free, those reserved for root included.", freeOf},
    {"brisvane_filesystem_avail_bytes", "Bytes of each filesystem free for ordinary users.",
     availOf},
    {"brisvane_filesystem_used_bytes", "Bytes of each filesystem in use.", usedOf},
    {"brisvane_filesystem_files", "File nodes of each filesystem.",
     [](const sys::FsStats& s) { return s.files; }},
    {"brisvane_filesystem_files_free", "Free file nodes of each filesystem.",
     [](const sys::FsStats& s) { return s.ffree; }},
}};

// As the partition list of /stat: a mount whose statistics say it has no
// size (devpts, nsfs) is no filesystem worth a series; one whose statistics
// failed shows, with its success gauge at 0.
bool listed(const Filesystem& fs) { return !fs.stats || sizeOf(*fs.stats) != 0; }

// Each filesystem family goes through here, so all carry the same three labels and their series
// can be matched with one another. The mount point alone tells two series apart, as
// listedFilesystems keeps one mount for each.
void filesystemSample(TextWriter& out, const Filesystem& fs, std::uint64_t value) {
  out.sample({{"device", fs.mount.device},
              {"fstype", fs.mount.fsType},
              {"mountpoint", fs.mount.mountPoint}},
             value);
}

void writeFilesystems(TextWriter& out, const std::vector<Filesystem>& filesystems) {
  for (const FsFamily& family : kFsFamilies) {
    out.family(family.name, MetricType::Gauge, family.help);
    for (const Filesystem& fs : filesystems) {
      // listed lets mounts with failed statistics pass, so fs.stats is tested as well before it is
      // dereferenced. Such a mount gets no sample here, as a 0 would look like a real figure.
      if (fs.stats && listed(fs)) filesystemSample(out, fs, family.figure(*fs.stats));
    }
  }
  out.family("brisvane_filesystem_readonly", MetricType::Gauge,
             "1 when the filesystem is mounted read-only, else 0.");
  for (const Filesystem& fs : filesystems) {
    // The flag comes from the mount table, not from the statistics, yet it is held back with them,
    // so this family covers the same mounts as the ones above.
    if (fs.stats && listed(fs)) filesystemSample(out, fs, std::uint64_t{fs.mount.readOnly});
  }
  out.family("brisvane_filesystem_reading_success", MetricType::Gauge,
             "1 when the filesystem's usage could be read in time, else 0.");
  for (const Filesystem& fs : filesystems) {
    // Only listed decides here, because the mounts without statistics are the ones that need a
    // sample of 0.
    if (listed(fs)) filesystemSample(out, fs, std::uint64_t{fs.stats.ok()});
  }
}

// Collects pairs of name and outcome first and writes them in that order as samples of one family.
void writeSuccess(TextWriter& out, const MetricReadings& readings) {
  out.family("brisvane_reading_success", MetricType::Gauge,
             "1 when the reading succeeded in this scrape, 0 when it failed.");
  // The CPU sample is no Result, so being empty is its sign of failure. The names are views of
  // string literals and stay valid for as long as the vector needs them.
  std::vector<std::pair<std::string_view, bool>> outcomes = {
      {"cpu", !readings.cpu.empty()},       {"kernel_activity", readings.activity.ok()},
      {"load_average", readings.load.ok()}, {"network", readings.net.ok()},
      {"memory", readings.memory.ok()},     {"swap", readings.swap.ok()},
      {"vmstat", readings.vmstat.ok()},     {"disk_io", readings.disks.ok()},
  };
  // A kernel without pressure stall information has no such reading at all.
  if (!readings.pressure || readings.pressure->has_value()) {
    // Three cases meet here: a failed reading adds a 0, one with figures adds a 1, and one that
    // succeeded with nullopt adds no series.
    outcomes.emplace_back("pressure", readings.pressure.ok());
  }
  // A 1 for filesystems means that the mount table was read; single mounts that failed show only
  // in brisvane_filesystem_reading_success.
  outcomes.insert(outcomes.end(), {{"host", readings.host.ok()},
                                   {"root_filesystem", readings.root.ok()},
                                   {"filesystems", readings.filesystems.ok()}});
  for (const auto& [reading, ok] : outcomes) {
    out.sample({{"reading", reading}}, std::uint64_t{ok ? 1u : 0u});
  }
}

}  // namespace

std::string writeExposition(const MetricReadings& readings) {
  TextWriter out;
  out.family("brisvane_build_info", MetricType::Gauge,
             "The agent's version, as a label; always 1.");
  out.sample({{"version", kAgentVersion}}, std::uint64_t{1});
  writeSuccess(out, readings);
  // Needs no check: with an empty sample the loop in writeCpu runs zero times and adds no samples.
  writeCpu(out, readings.cpu, readings.ticksPerSecond);
  if (readings.activity) writeActivity(out, *readings.activity);
  if (readings.load) writeLoad(out, *readings.load);
  if (readings.net) writeNet(out, *readings.net);
  if (readings.memory) writeMemory(out, *readings.memory);
  if (readings.swap) writeSwap(out, *readings.swap);
  if (readings.vmstat) writeVmstat(out, *readings.vmstat);
  if (readings.disks) writeDisks(out, *readings.disks);
  // The first test rules out a failed reading, the second a kernel without pressure figures; the
  // double dereference then goes through the Result and the optional in the same order.
  if (readings.pressure && *readings.pressure) writePressure(out, **readings.pressure);
  if (readings.host) writeHost(out, *readings.host);
  if (readings.root) writeRoot(out, *readings.root);
  if (readings.filesystems) writeFilesystems(out, *readings.filesystems);
  return out.take();
}

}  // namespace bv::metrics
