#pragma once
// The `disk` (root filesystem) and `disks` (partition list) members. Neither
// fails: they fall back or leave the member out, with diagnostic lines on
// standard output.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "sysreadings/system.hpp"

namespace bv::stat {

// Sets `disk` {free, total, used} from the statistics of "/", else from
// `df`, else zeros.
void getDiskData(json::Object& document, const sys::System& system);

// Runs `df -k -P <path>` (stderr dropped, at most 10 s) and reads its report.
// Errors: "执行df命令失败: <run failure>", or those of parseDfOutput.
Result<json::Object> getDiskInfoFromCommand(const std::string& path, const sys::System& system);

// The {free, total, used} object (bytes) from the second line's second to
// fourth fields in KiB. A field that is not a decimal number counts as 0, one
// beyond 64 bits as 2^64-1. Errors: "df命令输出格式不正确" (no line feed),
// "df命令输出字段不足" (second line has fewer than five fields).
Result<json::Object> parseDfOutput(std::string_view output);

// Sets `disks` to the partitions of the mount table (possibly []), or leaves
// it out when the table can't be read.
void getAllPartitionsData(json::Object& document, const sys::System& system);

// getDiskData then getAllPartitionsData, with the same members and
// diagnostic lines, but the statfs of "/" and of every listed mount go to a
// worker thread in one hand-off (the mount table is read first).
void getDiskAndPartitionsData(json::Object& document, const sys::System& system);

// True for the pseudo filesystem types that are never listed (exact match).
bool shouldSkipFilesystem(std::string_view fsType);

}  // namespace bv::stat
