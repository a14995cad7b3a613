#pragma once
// The distribution's name, family and version, decided by the first release
// file that exists under the configuration root, with the LSB facts as the
// fallback. Never fails: missing or unreadable sources leave values empty.
// Nothing is cached. Blocking: may run lsb_release (up to 3 seconds).

#include <string>
#include <string_view>

#include "sysreadings/system/system.hpp"

namespace bv::sys {

struct Platform {
  std::string platform;
  std::string family;
  std::string version;
};

Platform DetectPlatform(const System& system);

// The family table: exact, case-sensitive; "" for a platform not listed.
std::string platformFamily(std::string_view platform);

}  // namespace bv::sys
