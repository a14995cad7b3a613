#pragma once
// Writes a value tree as compact JSON text.
//
// Rules: object members in key byte order, records in declared order; strings
// escape quote, backslash, control bytes, <, >, &, U+2028/2029, and each byte
// that is not part of valid UTF-8 as \ufffd; integers in plain decimal;
// doubles in the shortest text that reads back to the same double, plain for
// 0 and magnitudes in [1e-6, 1e21), exponent form (1e+21, 1.5e-7) otherwise.

#include <stdexcept>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace bv::json {

// Thrown for NaN and infinities; the one failure that must reach the
// HTTP recovery stage. what() is "json: unsupported value: NaN" (or +Inf, -Inf).
class UnsupportedValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string write(const Value& value);
void writeTo(std::string& out, const Value& value);

// The string rules alone, quotes included; used for non-JSON-tree callers.
void writeString(std::string& out, std::string_view text);

}  // namespace bv::json
