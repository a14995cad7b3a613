#pragma once
// "name value" lines, as /proc/vmstat and part of /proc/stat hold them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace bv::sys {

// For each name, the second field of the first line whose first field is
// that name, as an unsigned decimal number, in the order of `names`.
// Fails with `no "<name>" line in <file>` for a name without a line, and with
// the number parser's error for a value that is not a decimal number.
Result<std::vector<std::uint64_t>> namedValues(const std::vector<std::string>& lines,
                                               std::span<const std::string_view> names,
                                               std::string_view file);

}  // namespace bv::sys
