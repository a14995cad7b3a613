#pragma once
// Integer texts as the command line and the configuration file write them:
// an optional sign, then "0x"/"0X" hexadecimal, "0o"/"0O" octal, "0b"/"0B"
// binary, a leading "0" octal, else decimal. Single underscores may separate
// digits, and the prefix from the first digit.
//
// Errors carry the reason as the operator sees it: "parse error" for a text
// of the wrong form, "value out of range" for a number that doesn't fit.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace bv::startup {

// No sign allowed; the value must not exceed `max`.
Result<std::uint64_t> parseUnsignedInteger(std::string_view text, std::uint64_t max);

// Optional sign; the value must fit a signed integer of `bits` bits (1..64).
Result<std::int64_t> parseSignedInteger(std::string_view text, int bits);

}  // namespace bv::startup
