#pragma once
// The mount table of process 1 ("1/mountinfo", else "1/mounts", under the
// process root), one entry per line in file order. Lines too short to hold
// the fields we need are passed over; the kernel never writes them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace bv::sys {

struct MountEntry {
  std::string device;
  std::string mountPoint;  // decoded from the table's escaped form
  std::string fsType;
  bool readOnly = false;  // "ro" among the mount's options

  bool operator==(const MountEntry&) const = default;
};

// One "1/mountinfo" line, before device resolution.
struct MountinfoLine {
  std::string majorMinor;
  MountEntry entry;

  bool operator==(const MountinfoLine&) const = default;
};

// Fails with "found invalid mountinfo line in file <path>: <line> " when the
// line does not split into exactly two parts at " - "; nothing for a short line.
Result<std::optional<MountinfoLine>> parseMountinfoLine(std::string_view line,
                                                        std::string_view path);

// One "1/mounts" line; nothing for a line of fewer than four fields.
std::optional<MountEntry> parseMountsLine(std::string_view line);

// "/dev/mapper/x": every "/dev" removed, the rest resolved under the device
// root through all symbolic links. The device unchanged when that fails or
// when it is not a mapper name.
std::string resolveMapperDevice(const std::string& device);

// "/dev/root": the first "root" replaced by the last element of the link
// dev/block/<majorMinor> under the system root. Other devices unchanged.
// Fails with "readlink <path>: <reason>".
Result<std::string> resolveRootDevice(const std::string& device, std::string_view majorMinor);

// Neither file opens: the open error of "1/mounts". Also fails on an invalid
// mountinfo line or an unreadable "/dev/root" link.
Result<std::vector<MountEntry>> ReadMountTable();

}  // namespace bv::sys
