/*
 * Reads disk usage and builds the `disk` and `disks` members from it. getDiskData and
 * getAllPartitionsData read and write in one go, while readDiskAndPartitions only gathers
 * readings, which addDiskAndPartitions later turns into JSON, so the blocking half can run on
 * another thread. Both ways share the helpers that choose the mounts, pair them with their usage
 * and fall back for "/". That fallback runs df, limited by a counter shared across the process.
 */
#include "stat/disk.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/output.hpp"
#include "sysreadings/text/fields.hpp"
#include "sysreadings/disks/mounts.hpp"
#include "sysreadings/disks/usage.hpp"

namespace bv::stat {
namespace {

// A hung filesystem can keep df waiting forever; the request must not.
constexpr std::chrono::seconds kDfTimeout{10};

// A df stuck in an uninterruptible wait (on the mount that made statfs
// fail) survives its time limit's SIGKILL, and its blocking thread waits to
// reap it until the kernel lets it die. So few may run at once, leaving
// the other blocking threads to the requests.
constexpr int kMaxDfRuns = 2;
std::atomic<int> dfRuns{0};

// Counts a df run from before its start until it has been reaped.
class DfRun {
 public:
  // fetch_add returns the count before this run: 0 and 1 are admitted, 2 is refused. Testing and
  // counting in one atomic step keeps two threads from both taking the last place.
  DfRun() : admitted_(dfRuns.fetch_add(1) < kMaxDfRuns) {}
  // Refused runs were counted too, so the count is given back either way. A copy would give it
  // back twice, hence the deleted copy operations.
  ~DfRun() { dfRuns.fetch_sub(1); }
  DfRun(const DfRun&) = delete;
  DfRun& operator=(const DfRun&) = delete;
  bool admitted() const { return admitted_; }

 private:
  const bool admitted_;
};

json::Object diskObject(std::uint64_t total, std::uint64_t used, std::uint64_t free) {
  json::Object disk;
  disk["total"] = total;
  disk["used"] = used;
  disk["free"] = free;
  return disk;
}

// Digits only; not a number counts as 0, beyond 64 bits as the maximum.
std::uint64_t lenientUint(std::string_view text) {
  // The whole text is checked before parsing because from_chars would stop at the first other
  // character and accept "12K" as 12; here "12K", "-1" and the empty text all give 0.
  const bool digitsOnly = !text.empty() && std::all_of(text.begin(), text.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
  if (!digitsOnly) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return ec == std::errc{} && end == text.data() + text.size() ? value : 0;
}

json::Object diskObject(const DiskFigures& figures) {
  return diskObject(figures.total, figures.used, figures.free);
}

json::Object partitionObject(const DiskReadings::Partition& partition) {
  json::Object object;
  object["device"] = partition.mount.device;
  object["mount"] = partition.mount.mountPoint;
  object["fstype"] = partition.mount.fsType;
  object["total"] = partition.usage.total;
  object["used"] = partition.usage.used;
  object["free"] = partition.usage.free;
  object["percent"] = partition.usage.percent;
  return object;
}

json::Array partitionsArray(const std::vector<DiskReadings::Partition>& partitions) {
  json::Array disks;
  disks.reserve(partitions.size());
  for (const auto& partition : partitions) disks.emplace_back(partitionObject(partition));
  return disks;
}

// The figures of "/" from its usage reading, else from df, else zeros.
DiskFigures rootFigures(const Result<sys::UsageRecord>& usage, const sys::System& system) {
  if (usage) return {usage->total, usage->used, usage->free};
  diagnosticLine("使用statfs获取硬盘信息失败: " + usage.error().message + "，尝试备用方法");
  auto fallback = getDiskInfoFromCommand("/", system);
  if (fallback) {
    diagnosticLine("已使用备用方法获取硬盘信息");
    const json::Object& disk = *fallback;
    // `at` finds all three keys because parseDfOutput builds its object through diskObject, which
    // sets them.
    return {disk.at("total").as<std::uint64_t>(), disk.at("used").as<std::uint64_t>(),
            disk.at("free").as<std::uint64_t>()};
  }
  diagnosticLine("备用方法也失败: " + fallback.error().message + "，使用默认值");
  return {};
}

using MountTable = Result<std::vector<sys::MountEntry>>;

// The mounts that are listed if their usage can be read, in table order.
std::vector<const sys::MountEntry*> listedMounts(const std::vector<sys::MountEntry>& table) {
  // The pointers lead into `table`, so the caller must keep it alive and unchanged for as long as
  // it uses the list.
  std::vector<const sys::MountEntry*> listed;
  for (const sys::MountEntry& entry : table) {
    if (!shouldSkipFilesystem(entry.fsType)) listed.push_back(&entry);
  }
  return listed;
}

std::vector<std::string> mountPoints(const std::vector<const sys::MountEntry*>& listed) {
  std::vector<std::string> paths;
  // One place more than needed here, for the "/" that readDiskAndPartitions puts in front.
  paths.reserve(listed.size() + 1);
  for (const sys::MountEntry* entry : listed) paths.push_back(entry->mountPoint);
  return paths;
}

// The partitions from the listed mounts and their usage readings, one for
// one from `firstUsage` on.
std::vector<DiskReadings::Partition> partitionsOf(
    const std::vector<const sys::MountEntry*>& listed,
    const std::vector<Result<sys::UsageRecord>>& usages, size_t firstUsage) {
  std::vector<DiskReadings::Partition> partitions;
  for (size_t i = 0; i < listed.size(); ++i) {
    const sys::MountEntry& entry = *listed[i];
    // With `firstUsage` 1, mount 0 takes usages[1], since usages[0] belongs to "/". `usages` must
    // therefore hold at least firstUsage + listed.size() readings.
    const Result<sys::UsageRecord>& usage = usages[firstUsage + i];
    if (!usage) {
      diagnosticLine("获取分区 " + entry.mountPoint + " 使用情况失败: " + usage.error().message);
      // One unreadable mount costs only its own entry; the others are still listed.
      continue;
    }
    // A filesystem that reports no capacity is left out without a diagnostic line.
    if (usage->total == 0) continue;
    partitions.push_back({entry, *usage});
  }
  return partitions;
}

void mountTableFailed(const Error& error) { diagnosticLine("获取分区信息失败: " + error.message); }

}  // namespace

void getDiskData(json::Object& document, const sys::System& system) {
  document["disk"] = diskObject(rootFigures(sys::readUsage("/", system), system));
}

Result<json::Object> getDiskInfoFromCommand(const std::string& path, const sys::System& system) {
  // Held until this function returns, so the place stays taken for as long as runCommand is still
  // waiting for df.
  DfRun run;
  if (!run.admitted()) {
    return Error{"执行df命令失败: not started: " + std::to_string(kMaxDfRuns) +
                 " df runs still under way"};
  }
  sys::CommandOptions options;
  // Warnings from df must stay out of the output, as parseDfOutput relies on the position of the
  // lines.
  options.mergeStderr = false;
  options.timeout = kDfTimeout;
  // -k fixes the unit at 1024 bytes, and -P keeps each filesystem on one line even when its device
  // name is long; the parser needs both.
  auto output = system.runCommand("df", {"-k", "-P", path}, options);
  if (!output) return Error{"执行df命令失败: " + output.error().message};
  return parseDfOutput(*output);
}

// Skips the header and reads the line after it: "/dev/sda1 1000 400 600 40% /" gives total
// 1024000, used 409600 and free 614400 bytes. Any further lines are ignored.
Result<json::Object> parseDfOutput(std::string_view output) {
  const size_t firstFeed = output.find('\n');
  if (firstFeed == std::string_view::npos) return Error{"df命令输出格式不正确"};
  std::string_view second = output.substr(firstFeed + 1);
  // Without a second line feed, find returns npos and substr keeps the whole rest, so an
  // unterminated last line is read too.
  second = second.substr(0, second.find('\n'));
  auto fields = sys::splitFields(second);
  if (fields.size() < 5) return Error{"df命令输出字段不足"};
  return diskObject(lenientUint(fields[1]) * 1024, lenientUint(fields[2]) * 1024,
                    lenientUint(fields[3]) * 1024);
}

void getAllPartitionsData(json::Object& document, const sys::System& system) {
  MountTable table = sys::ReadMountTable();
  // On failure the document is left as it was; returning the call works because both functions are
  // void.
  if (!table) return mountTableFailed(table.error());
  auto listed = listedMounts(*table);
  document["disks"] =
      partitionsArray(partitionsOf(listed, sys::readUsages(mountPoints(listed), system), 0));
}

// The mount table comes first because it decides which paths the single readUsages call covers. If
// it can't be read, the list stays empty and "/" is still queried.
DiskReadings readDiskAndPartitions(const sys::System& system) {
  MountTable table = sys::ReadMountTable();
  std::vector<const sys::MountEntry*> listed;
  if (table) listed = listedMounts(*table);
  std::vector<std::string> paths = mountPoints(listed);
  // "/" goes in front, so `paths` is never empty, its reading is usages.front(), and the mounts'
  // readings start at index 1. If "/" is also in the mount table, it appears in `paths` twice.
  paths.insert(paths.begin(), "/");
  auto usages = sys::readUsages(paths, system);
  DiskReadings readings;
  // May run df and wait for it when the statfs of "/" failed, so this too belongs on a thread that
  // may block.
  readings.root = rootFigures(usages.front(), system);
  if (!table) {
    mountTableFailed(table.error());
    return readings;
  }
  // Sets the optional even when no partition is left, which makes `disks` an empty array; only the
  // early return above leaves it unset.
  readings.partitions = partitionsOf(listed, usages, 1);
  return readings;
}

void addDiskAndPartitions(json::Object& document, const DiskReadings& readings) {
  document["disk"] = diskObject(readings.root);
  if (readings.partitions) document["disks"] = partitionsArray(*readings.partitions);
}

bool shouldSkipFilesystem(std::string_view fsType) {
  // Whole names are compared, which is why "cgroup2" needs its own entry beside "cgroup".
  static constexpr std::array<std::string_view, 12> kSkipped = {
      "devfs",  "tmpfs",   "devtmpfs", "none",    "proc",       "sysfs",
      "cgroup", "cgroup2", "pstore",   "debugfs", "securityfs", "autofs"};
  return std::find(kSkipped.begin(), kSkipped.end(), fsType) != kSkipped.end();
}

}  // namespace bv::stat
