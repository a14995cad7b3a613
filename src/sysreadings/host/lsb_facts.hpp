#pragma once
// The LSB facts (distributor id and release) that the platform detection
// falls back on: from `lsb-release` under the configuration root, else from
// the `lsb_release` program when /usr/bin/lsb_release exists, else empty.
// Values are kept as found: no blanks trimmed, no quotes removed.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::sys {

struct LsbFacts {
  std::string distributorId;
  std::string release;
};

inline constexpr std::chrono::milliseconds kLsbReleaseTimeout{3000};

// Fails when `lsb-release` exists but can't be opened, or when the program
// can't be found, fails, exits non-zero or is killed after the time limit.
// Blocking: may run the program.
Result<LsbFacts> ReadLsbFacts(const System& system);

// "DISTRIB_ID=..." / "DISTRIB_RELEASE=..." lines of the file.
LsbFacts parseLsbReleaseFile(const std::vector<std::string>& lines);
// "Distributor ID:..." / "Release:..." lines of the program's output.
LsbFacts parseLsbReleaseOutput(std::string_view output);

}  // namespace bv::sys
