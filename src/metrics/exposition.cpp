#include "metrics/exposition.hpp"

#include <array>

#include "prom/text_writer.hpp"

namespace bv::metrics {
namespace {

using prom::MetricType;
using prom::TextWriter;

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
  const double scale = 100.0 / static_cast<double>(ticksPerSecond);
  out.family("brisvane_cpu_seconds_total", MetricType::Counter,
             "Time each CPU spent in each mode since boot, from /proc/stat.");
  for (const sys::CpuTimes& times : cpu) {
    std::string_view name = times.name;
    if (name.starts_with("cpu")) name.remove_prefix(3);
    for (const CpuMode& mode : kCpuModes) {
      out.sample({{"cpu", name}, {"mode", mode.name}}, times.*mode.seconds * scale);
    }
  }
}

void writeNet(TextWriter& out, const sys::NicSample& net) {
  out.family("brisvane_network_receive_bytes_total", MetricType::Counter,
             "Bytes received by each network interface, from /proc/net/dev.");
  for (const sys::NicCounters& nic : net) out.sample({{"interface", nic.name}}, nic.rxBytes);
  out.family("brisvane_network_transmit_bytes_total", MetricType::Counter,
             "Bytes sent by each network interface, from /proc/net/dev.");
  for (const sys::NicCounters& nic : net) out.sample({{"interface", nic.name}}, nic.txBytes);
}

void gauge(TextWriter& out, std::string_view name, std::string_view help, std::uint64_t value) {
  out.family(name, MetricType::Gauge, help);
  out.sample({}, value);
}

void writeMemory(TextWriter& out, const sys::VirtualMemory& memory) {
  gauge(out, "brisvane_memory_total_bytes", "Usable memory.", memory.total);
  gauge(out, "brisvane_memory_available_bytes",
        "Memory available for new work without swapping.", memory.available);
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

void writeHost(TextWriter& out, const sys::HostRecord& host) {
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

void writeRoot(TextWriter& out, const sys::UsageRecord& root) {
  gauge(out, "brisvane_root_filesystem_size_bytes", "Size of the root filesystem.", root.total);
  gauge(out, "brisvane_root_filesystem_free_bytes",
        "Bytes of the root filesystem free for ordinary users.", root.free);
  gauge(out, "brisvane_root_filesystem_used_bytes", "Bytes of the root filesystem in use.",
        root.used);
}

using UsageField = std::uint64_t sys::UsageRecord::*;

void filesystemFamily(TextWriter& out, const std::vector<Filesystem>& filesystems,
                      std::string_view name, std::string_view help, UsageField field) {
  out.family(name, MetricType::Gauge, help);
  for (const Filesystem& fs : filesystems) {
    if (!fs.usage) continue;
    out.sample({{"device", fs.mount.device},
                {"fstype", fs.mount.fsType},
                {"mountpoint", fs.mount.mountPoint}},
               (*fs.usage).*field);
  }
}

void writeFilesystems(TextWriter& out, const std::vector<Filesystem>& filesystems) {
  filesystemFamily(out, filesystems, "brisvane_filesystem_size_bytes",
                   "Size of each mounted filesystem that is not a pseudo filesystem.",
                   &sys::UsageRecord::total);
  filesystemFamily(out, filesystems, "brisvane_filesystem_free_bytes",
                   "Bytes of each filesystem free for ordinary users.", &sys::UsageRecord::free);
  filesystemFamily(out, filesystems, "brisvane_filesystem_used_bytes",
                   "Bytes of each filesystem in use.", &sys::UsageRecord::used);
  out.family("brisvane_filesystem_reading_success", MetricType::Gauge,
             "1 when the filesystem's usage could be read in time, else 0.");
  for (const Filesystem& fs : filesystems) {
    out.sample({{"device", fs.mount.device},
                {"fstype", fs.mount.fsType},
                {"mountpoint", fs.mount.mountPoint}},
               std::uint64_t{fs.usage ? 1u : 0u});
  }
}

void writeSuccess(TextWriter& out, const MetricReadings& readings) {
  out.family("brisvane_reading_success", MetricType::Gauge,
             "1 when the reading succeeded in this scrape, 0 when it failed.");
  const std::array<std::pair<std::string_view, bool>, 7> outcomes = {{
      {"cpu", !readings.cpu.empty()},
      {"network", readings.net.ok()},
      {"memory", readings.memory.ok()},
      {"swap", readings.swap.ok()},
      {"host", readings.host.ok()},
      {"root_filesystem", readings.root.ok()},
      {"filesystems", readings.filesystems.ok()},
  }};
  for (const auto& [reading, ok] : outcomes) {
    out.sample({{"reading", reading}}, std::uint64_t{ok ? 1u : 0u});
  }
}

}  // namespace

std::string writeExposition(const MetricReadings& readings) {
  TextWriter out;
  out.family("brisvane_build_info", MetricType::Gauge, "The agent's version, as a label; always 1.");
  out.sample({{"version", kAgentVersion}}, std::uint64_t{1});
  writeSuccess(out, readings);
  writeCpu(out, readings.cpu, readings.ticksPerSecond);
  if (readings.net) writeNet(out, *readings.net);
  if (readings.memory) writeMemory(out, *readings.memory);
  if (readings.swap) writeSwap(out, *readings.swap);
  if (readings.host) writeHost(out, *readings.host);
  if (readings.root) writeRoot(out, *readings.root);
  if (readings.filesystems) writeFilesystems(out, *readings.filesystems);
  return out.take();
}

}  // namespace bv::metrics
