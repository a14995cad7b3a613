/*
 * The reading succeeds with an empty table and opens no file.
 */
#include "sysreadings/mounts.hpp"
namespace bv::sys {
Result<std::vector<MountEntry>> ReadMountTable() { return std::vector<MountEntry>{}; }
}  // namespace bv::sys
