#pragma once
// Pressure stall information from "pressure/cpu", "pressure/memory" and
// "pressure/io" under the process root: how long tasks waited for the
// resource since boot. Kernels built without it, or booted with psi=0, have
// no "pressure" folder at all.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace bv::sys {

struct PressureTotals {
  std::uint64_t someMicros = 0;             // at least one task waited
  std::optional<std::uint64_t> fullMicros;  // every non-idle task waited; cpu only since 5.13
};

struct Pressure {
  PressureTotals cpu, memory, io;
};

// The totals of one file's "some" and "full" lines ("some avg10=0.00
// avg60=0.00 avg300=0.00 total=123"). Fails with `no "some" line in
// <file>`, `no total in <file> line: "<line>"`, or the number parser's
// error for a total that is not a decimal number. Other lines are ignored.
Result<PressureTotals> parsePressure(std::string_view text, std::string_view file);

// nullopt when the kernel has no "pressure" folder; otherwise all three
// files, or the first failure (an open error names the path).
Result<std::optional<Pressure>> ReadPressure();

}  // namespace bv::sys
