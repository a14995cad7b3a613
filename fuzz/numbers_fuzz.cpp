// The number readers under every parser: the strict kernel-file readers,
// the command line's and configuration file's integer texts, and the
// placeholders' lenient decimal reading; each against a plain reference.

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "api/handlers.hpp"
#include "fuzz_support.hpp"
#include "startup/integer_text.hpp"
#include "sysreadings/text/numbers.hpp"

namespace {

using namespace bv;

// Empty text is refused, so a lone sign is no number in clampedDecimal either.
bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Sign and digits, clamped to [low, high]; nothing when the form is wrong.
std::optional<__int128> clampedDecimal(std::string_view text, __int128 low, __int128 high) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (!allDigits(text)) return std::nullopt;
  __int128 value = 0;
  // Capping at high + 1 on every step keeps any number of digits from overflowing. The extra one
  // matters for negatives: with 32-bit bounds, -2147483648 needs the magnitude 2147483648, one
  // above high.
  for (char c : text) value = std::min<__int128>(value * 10 + (c - '0'), high + 1);
  value = negative ? -value : value;
  return std::clamp(value, low, high);
}

void checkStrict(std::string_view text) {
  const __int128 u64max = std::numeric_limits<std::uint64_t>::max();
  auto u = sys::parseUint64(text);
  // The upper bound lies one above the largest value, so that overflow stays visible:
  // 18446744073709551616 comes out as u64max + 1 and must be refused. allDigits keeps signs out.
  auto uRef = allDigits(text) ? clampedDecimal(text, 0, u64max + 1) : std::nullopt;
  fuzz::require(u.ok() == (uRef && *uRef <= u64max), "parseUint64 accepts digits that fit");
  if (u) fuzz::require(*u == static_cast<std::uint64_t>(*uRef), "parseUint64 value");

  const __int128 i64max = std::numeric_limits<std::int64_t>::max();
  const __int128 i64min = std::numeric_limits<std::int64_t>::min();
  auto i = sys::parseInt64(text);
  // The range is one wider at both ends for the same reason; a leading plus, which clampedDecimal
  // would take, must be refused.
  auto iRef = text.starts_with('+') ? std::nullopt : clampedDecimal(text, i64min - 1, i64max + 1);
  fuzz::require(i.ok() == (iRef && *iRef >= i64min && *iRef <= i64max),
                "parseInt64 accepts a sign and digits that fit");
  if (i) fuzz::require(*i == static_cast<std::int64_t>(*iRef), "parseInt64 value");

  // Only accepted texts are checked; a refusal is not compared with strtod.
  auto d = sys::parseDouble(text);
  if (d) {
    fuzz::require(std::isfinite(*d), "parseDouble gives finite numbers only");
    // strtod needs a terminating NUL, which a view does not promise.
    std::string copy(text);
    fuzz::require(std::strtod(copy.c_str(), nullptr) == *d, "parseDouble agrees with strtod");
  }
}

// Short texts must be wholly well-formed; long ones clamp.
void checkLenient(std::string_view text) {
  // Malformed text is expected to read as 0 and a number out of range as the nearest bound:
  // 3000000000 gives 2147483647.
  const __int128 high = std::numeric_limits<std::int32_t>::max();
  const __int128 low = std::numeric_limits<std::int32_t>::min();
  auto reference = clampedDecimal(text, low, high);
  std::int32_t expected = reference ? static_cast<std::int32_t>(*reference) : 0;
  fuzz::require(api::readDecimalInt32(text) == expected, "readDecimalInt32 value");
}

// Checks ranges and the wording of signed errors, not the parsed values themselves.
void checkStartup(std::string_view text) {
  auto value = startup::parseSignedInteger(text, 32);
  if (value) {
    fuzz::require(*value >= std::numeric_limits<std::int32_t>::min() &&
                      *value <= std::numeric_limits<std::int32_t>::max(),
                  "parseSignedInteger stays in range");
  } else {
    const std::string& reason = value.error().message;
    fuzz::require(reason == "parse error" || reason == "value out of range", "the two reasons");
  }
  auto unsignedValue = startup::parseUnsignedInteger(text, 65535);
  if (unsignedValue) fuzz::require(*unsignedValue <= 65535, "parseUnsignedInteger obeys its max");
}

}  // namespace

// All three groups see the same text, so one input exercises every reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);
  checkStrict(text);
  checkLenient(text);
  checkStartup(text);
  return 0;
}
