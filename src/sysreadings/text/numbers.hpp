#pragma once
// Strict number parsing for kernel and system files. The whole text must be
// the number: no surrounding blanks, no "+" sign, nothing left over. Errors
// quote the text: `parsing "12a": invalid syntax` or
// `parsing "99999999999999999999": value out of range`.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace bv::sys {

// Decimal digits only.
Result<std::uint64_t> parseUint64(std::string_view text);
// Decimal digits with an optional leading "-".
Result<std::int64_t> parseInt64(std::string_view text);
// A finite decimal number: optional "-", digits, optional fraction and
// exponent ("inf" and "nan" are refused).
Result<double> parseDouble(std::string_view text);

}  // namespace bv::sys
