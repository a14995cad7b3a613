#pragma once
// The mount table of process 1 ("1/mountinfo", else "1/mounts", under the
// process root), one entry per line in file order.

#include <string>
#include <vector>

#include "common/result.hpp"

namespace bv::sys {

struct MountEntry {
  std::string device;
  std::string mountPoint;  // decoded from the table's escaped form
  std::string fsType;
};

Result<std::vector<MountEntry>> ReadMountTable();

}  // namespace bv::sys
