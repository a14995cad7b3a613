#pragma once
// The `disk` (root filesystem) and `disks` (partition list) members. Neither
// fails: they fall back or leave the member out, with diagnostic lines on
// standard output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/value.hpp"
#include "sysreadings/disks/mounts.hpp"
#include "sysreadings/system/system.hpp"
#include "sysreadings/disks/usage.hpp"

namespace bv::stat {

// Sets `disk` {free, total, used} from the statistics of "/", else from
// `df`, else zeros.
void getDiskData(json::Object& document, const sys::System& system);

// Runs `df -k -P <path>` (stderr dropped, at most 10 s) and reads its report.
// Errors: "执行df命令失败: <run failure>", or those of parseDfOutput. At most
// two runs at once (one stuck on a hung mount can outlive its time limit);
// beyond, at once "执行df命令失败: not started: 2 df runs still under way".
Result<json::Object> getDiskInfoFromCommand(const std::string& path, const sys::System& system);

// The {free, total, used} object (bytes) from the second line's second to
// fourth fields in KiB. A field that is not a decimal number counts as 0, one
// beyond 64 bits as 2^64-1. Errors: "df命令输出格式不正确" (no line feed),
// "df命令输出字段不足" (second line has fewer than five fields).
Result<json::Object> parseDfOutput(std::string_view output);

// Sets `disks` to the partitions of the mount table (possibly []), or leaves
// it out when the table can't be read.
void getAllPartitionsData(json::Object& document, const sys::System& system);

// What the `disk` and `disks` members are made of. Reading it blocks
// (statfs, df); making the members from it does not.
struct DiskFigures {
  std::uint64_t total = 0, used = 0, free = 0;  // bytes
};
struct DiskReadings {
  struct Partition {
    sys::MountEntry mount;
    sys::UsageRecord usage;
  };
  DiskFigures root;                                  // of "/"
  std::optional<std::vector<Partition>> partitions;  // none: mount table unreadable
};

// What getDiskData and getAllPartitionsData read, with the same diagnostic
// lines, but the statfs of "/" and of every listed mount go to a worker
// thread in one hand-off (the mount table is read first).
DiskReadings readDiskAndPartitions(const sys::System& system);

// Sets `disk`, and `disks` unless the mount table was unreadable.
void addDiskAndPartitions(json::Object& document, const DiskReadings& readings);

// True for the pseudo filesystem types that are never listed (exact match).
bool shouldSkipFilesystem(std::string_view fsType);

}  // namespace bv::stat
