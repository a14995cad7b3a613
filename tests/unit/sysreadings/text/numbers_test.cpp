/*
 * Pins down which texts the number parsers accept, the limits of their ranges and the exact
 * wording of their errors. Each parser returns either a value or an error that quotes the input
 * and tells malformed text from a number too large to hold. Unsigned cases run through a table,
 * signed and floating-point ones are checked directly.
 */
#include "sysreadings/text/numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace bv::sys {
namespace {

struct UintCase {
  std::string text;
  // Not compared in rows that expect an error.
  std::uint64_t value;
  std::string error;  // empty: success
};

TEST(ParseUint64, AcceptsOnlyWholeDecimalDigits) {
  // 18446744073709551616 is 2^64, one past the maximum. The 20 nines followed by `a` are both too
  // large and malformed: syntax wins, so overflow can't be reported before the remaining
  // characters are checked.
  const UintCase cases[] = {
      {"0", 0, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"007", 7, ""},
      {"18446744073709551616", 0, R"(parsing "18446744073709551616": value out of range)"},
      {"12a", 0, R"(parsing "12a": invalid syntax)"},
      {"99999999999999999999a", 0, R"(parsing "99999999999999999999a": invalid syntax)"},
      {"", 0, R"(parsing "": invalid syntax)"},
      {"-1", 0, R"(parsing "-1": invalid syntax)"},
      {"+1", 0, R"(parsing "+1": invalid syntax)"},
      {" 1", 0, R"(parsing " 1": invalid syntax)"},
      {"1 ", 0, R"(parsing "1 ": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto parsed = parseUint64(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.text;
      EXPECT_EQ(*parsed, c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

TEST(ParseInt64, TakesAnOptionalMinus) {
  // The minimum's magnitude, 2^63, doesn't fit a positive int64, so parsing the digits as signed
  // and then negating would fail here.
  EXPECT_EQ(*parseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*parseInt64("42"), 42);
  EXPECT_EQ(parseInt64("9223372036854775808").error().message,
            R"(parsing "9223372036854775808": value out of range)");
  EXPECT_EQ(parseInt64("-").error().message, R"(parsing "-": invalid syntax)");
  EXPECT_EQ(parseInt64("--1").error().message, R"(parsing "--1": invalid syntax)");
}

TEST(ParseDouble, AcceptsFiniteDecimalNumbersOnly) {
  EXPECT_EQ(*parseDouble("12345"), 12345.0);
  EXPECT_EQ(*parseDouble("-2.5e1"), -25.0);
  EXPECT_EQ(*parseDouble(".5"), 0.5);
  // `strtod` would take "inf", "nan" and "+1"; this parser refuses them.
  for (const char* bad : {"", "inf", "nan", "-inf", "1x", "+1", "."}) {
    EXPECT_EQ(parseDouble(bad).error().message,
              std::string("parsing \"") + bad + "\": invalid syntax");
  }
  // Well formed, but beyond the largest double, about 1.8e308.
  EXPECT_EQ(parseDouble("1e999").error().message, R"(parsing "1e999": value out of range)");
}

}  // namespace
}  // namespace bv::sys
