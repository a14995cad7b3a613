/*
 * Pins down the exact text the JSON writer produces for strings, numbers, containers and whole
 * trees. Most tests hand a value to write and compare the returned string; the last one uses
 * writeTo and writeString, which append to a string the caller owns. Strings are checked for
 * escaping and for the repair of invalid UTF-8, doubles for shortest digits and for the switch to
 * exponent form. Non-finite doubles have no JSON text and are expected to throw, at the top level
 * or deep within a tree.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace bv::json {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(WriteString, EscapesByTheTable) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a<b", R"("a\u003cb")"},
      {"x>y&z", R"("x\u003ey\u0026z")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x1b[31m", R"("\u001b[31m")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"'/", R"("'/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.input), c.expected) << c.input;
}

TEST(WriteString, KeepsValidUtf8AndEscapesLineSeparators) {
  // The literal with U+2028 is split before the b because a hex escape takes every hex digit that
  // follows: "\xA8b" would be read as one escape.
  const TextCase cases[] = {
      {"获取系统状态失败", "\"获取系统状态失败\""},
      {"é€\xF0\x9F\x98\x80", "\"é€\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD itself is valid
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},  // U+2027 is not a separator
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.input), c.expected) << c.input;
}

TEST(WriteString, WritesOneReplacementPerInvalidByte) {
  // A sequence that fails to decode costs one replacement for each of its bytes, and scanning goes
  // on at the next byte. "\xE2\x82z" therefore gives two replacements and keeps the z, and an
  // escape such as the one for < still applies after a broken sequence.
  const TextCase cases[] = {
      {"\xFF", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},               // stray continuation
      {"\xC3", R"("\ufffd")"},                   // cut short at the end
      {"\xE2\x82z", R"("\ufffd\ufffdz")"},       // three-byte sequence cut short
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},         // overlong NUL
      {"\xC1\xBF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},  // overlong "/"
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate D800
      {"\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd")"},  // surrogate DFFF
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF5\x80", R"("\ufffd\ufffd")"},
      {"\xC3\xA9\xFF\xC3\xA9", "\"\xC3\xA9\\ufffd\xC3\xA9\""},
      {"\xE2\x80<", R"("\ufffd\ufffd\u003c")"},  // cut-short separator
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.input), c.expected) << c.input;
}

struct DoubleCase {
  double value;
  std::string expected;
};

TEST(WriteDouble, ShortestTextPlainOrExponent) {
  // Digits are the fewest that read back as the same double, so 0.1 + 0.2 needs all seventeen.
  // Plain form runs from 0.000001 up to 1e20; 1e21 and 1e-7 already take an exponent, which has a
  // sign when positive and no padding zero. The literal 9007199254740993.0 is 2^53 + 1, which no
  // double holds, so it becomes 2^53 before the writer sees it.
  const DoubleCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {12.5, "12.5"},
      {100.0, "100"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {-2.5e-8, "-2.5e-8"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {123456789012345678901234.0, "1.2345678901234569e+23"},
      // Plain form past 2^53: the shortest digits, then zeros, never the
      // exact integer value.
      {36893488147419103232.0, "36893488147419103000"},  // 2^65
      {18446744073709551616.0, "18446744073709552000"},  // 2^64
      {1.2345678901234568e20, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {-36893488147419103232.0, "-36893488147419103000"},
      {1234.5678, "1234.5678"},
      {0.00012345, "0.00012345"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.value), c.expected) << c.expected;
}

TEST(WriteDouble, NonFiniteThrowsUnsupportedValue) {
  const TextCase cases[] = {
      {"nan", "json: unsupported value: NaN"},
      {"inf", "json: unsupported value: +Inf"},
      {"-inf", "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    try {
      // std::stod accepts "nan" and "inf" as text, which lets the table name the values.
      write(std::stod(c.input));
      // Reached only when write returned normally, which would otherwise pass unnoticed.
      ADD_FAILURE() << "no exception for " << c.input;
    } catch (const UnsupportedValue& e) {
      EXPECT_STREQ(e.what(), c.expected.c_str());
    }
  }
}

TEST(WriteInteger, WritesPlainDecimal) {
  EXPECT_EQ(write(std::int64_t{0}), "0");
  EXPECT_EQ(write(std::int64_t{-42}), "-42");
  // The lowest int64 has no positive counterpart, so a writer that negates first would overflow
  // here.
  EXPECT_EQ(write(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(write(INT64_MAX), "9223372036854775807");
  EXPECT_EQ(write(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(write(std::int32_t{-7}), "-7");
}

TEST(WriteValue, ScalarsAndEmptyContainers) {
  EXPECT_EQ(write(Null{}), "null");
  // A default-constructed Value is null, not an empty container.
  EXPECT_EQ(write(Value{}), "null");
  EXPECT_EQ(write(true), "true");
  EXPECT_EQ(write(false), "false");
  EXPECT_EQ(write(Array{}), "[]");
  EXPECT_EQ(write(Object{}), "{}");
  EXPECT_EQ(write(Record{}), "{}");
  Object nested{{"a", Array{}}, {"b", Object{}}, {"c", Null{}}, {"d", Array{Array{}, Null{}}}};
  EXPECT_EQ(write(nested), R"({"a":[],"b":{},"c":null,"d":[[],null]})");
}

TEST(WriteValue, ObjectMembersInKeyByteOrder) {
  // Keys compare as unsigned bytes: the empty key first, "B" (0x42) before "a" (0x61), a prefix
  // before the longer key, and the 0xC3 of the accented key after "z".
  Object object{{"success", true},
                {"data", "x"},
                {"ab", 1},
                {"a", 2},
                {"B", 3},
                {"\xC3\xA9", 4},
                {"z", 5},
                {"", 6}};
  EXPECT_EQ(write(object), "{\"\":6,\"B\":3,\"a\":2,\"ab\":1,\"data\":\"x\",\"success\":true,"
                           "\"z\":5,\"\xC3\xA9\":4}");
}

TEST(WriteValue, RecordKeepsDeclaredOrderAndKeysAreEscaped) {
  Record record;
  // Sorted by key, "a<b" would come first; a Record leaves it last, where it was added.
  record.add("total", std::uint64_t{10}).add("free", std::uint64_t{4}).add("a<b", 0.25);
  EXPECT_EQ(write(record), R"({"total":10,"free":4,"a\u003cb":0.25})");
}

TEST(WriteValue, ArrayKeepsOrderOfMixedValues) {
  Array array{std::int64_t{3}, "s", 1.5, false, Null{}, Object{{"k", "v"}}};
  EXPECT_EQ(write(array), R"([3,"s",1.5,false,null,{"k":"v"}])");
}

TEST(WriteValue, NonFiniteDeepInsideTheTreeFailsTheWholeWrite) {
  Record inner;
  inner.add("ok", 1).add("bad", std::numeric_limits<double>::quiet_NaN());
  // The NaN sits in a Record within an Array within two Objects, beside valid values, and the
  // exception has to pass through each level.
  Object tree{{"data", Object{{"cpu", Array{Object{{"load", 0.5}}, inner}}}}, {"success", true}};
  EXPECT_THROW(write(tree), UnsupportedValue);
}

TEST(WriteTo, AppendsToExistingText) {
  // The prefix shows that both calls append and neither clears the string.
  std::string out = "prefix:";
  writeTo(out, Array{std::int64_t{1}});
  writeString(out, "q\"");
  EXPECT_EQ(out, R"(prefix:[1]"q\"")");
}

}  // namespace
}  // namespace bv::json
