#pragma once
// What the agent and a statfs helper process share: the helper's role on
// the command line, the descriptors it starts with, and the layout of the
// memory in which the agent writes a batch's paths and the helper its
// answers. One byte on the socket each way starts and ends a batch.

#include <limits.h>

#include <cstdint>

#include "sysreadings/statfs/statfs_lane.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::sys {

// argv of a helper: { the agent's command name, kStatfsHelperRole, the
// agent's pid }. Nobody types it by mistake, and with it the process must
// also find its socket and memory below, or it is not taken for a helper.
extern const char kStatfsHelperRole[];
inline constexpr int kHelperSocketFd = 3;
inline constexpr int kHelperMemoryFd = 4;  // closed once mapped

inline constexpr std::uint32_t kTooLong = 0xffffffff;  // offset of a path beyond PATH_MAX

struct Slot {
  int error = 0;  // errno of the call, 0 when `stats` holds its answer
  FsStats stats;
};

// Only the pages a batch touches become resident.
struct Region {
  LaneProgress progress;
  std::uint32_t offsets[StatfsLane::kCapacity];  // of each NUL-ended path in `paths`
  Slot slots[StatfsLane::kCapacity];
  char paths[StatfsLane::kCapacity * PATH_MAX];
};

}  // namespace bv::sys
