#pragma once
// Reads JSON text that comes from a peer (RFC 8259, strictly) into a value
// tree. Nothing is guessed: one value with blanks around it and nothing
// else, strings of valid UTF-8 with their escapes decoded (a lone surrogate
// is an error), no duplicate member names, nesting at most kMaxDepth deep.
//
// Numbers: one without fraction or exponent is an int64 when it fits, a
// uint64 above that range; any other is a double, and one beyond the
// double's range (1e999) or below its smallest (1e-999) is an error. Objects come back as Object
// (key order; member order is not kept). Errors name the byte offset.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"

namespace bv::json {

inline constexpr int kMaxDepth = 64;

Result<Value> read(std::string_view text);

// Member `key` of an object; null when `value` is no object or has none.
const Value* member(const Value& value, std::string_view key);
// A number read as a whole count: a non-negative integer, or a double
// that holds one exactly. nullopt for anything else.
std::optional<std::uint64_t> asCount(const Value& value);
// Any number as a double; nullopt for other kinds.
std::optional<double> asDouble(const Value& value);

}  // namespace bv::json
