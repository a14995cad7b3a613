#pragma once
// The host identifier: the DMI product UUID (lower-cased), else the
// machine-id in 8-4-4-4-12 form (case kept), else the kernel's boot_id
// (lower-cased), else "". Never fails.

#include <string>

namespace bv::sys {

std::string ReadHostId();

}  // namespace bv::sys
