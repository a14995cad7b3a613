/*
 * Checks the JSON reader by sending text through it and comparing what the writer makes of the
 * resulting tree, or the error message when reading fails. One table holds accepted input, a
 * second holds refused input with the exact byte offset of each complaint. Further tests cover the
 * nesting limit and the accessors that pick numbers and members out of a tree. Since the accepted
 * cases pass through the writer as well, a change in its output format fails them too.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "json/writer.hpp"

namespace bv::json {
namespace {

struct TextCase {
  std::string input;
  std::string expected;  // what the writer makes of the tree; or the error
};

// Folds both outcomes into one string so that a table can compare them. The "error: " prefix
// cannot be mistaken for written JSON, which never begins with a bare e.
std::string roundTrip(std::string_view text) {
  Result<Value> value = read(text);
  if (!value) return "error: " + value.error().message;
  return write(*value);
}

TEST(ReadJson, ReadsWhatAPeerSends) {
  // The expected text is the writer's form, not the input: spaces go, members are sorted by key
  // and "\/" becomes "/". "-0" gives "0" because it is read as an integer; a double of negative
  // zero would be written "-0".
  const TextCase cases[] = {
      {"0", "0"},
      {" \t\r\n 7 \n", "7"},
      {"-0", "0"},
      {"-12", "-12"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808"},    // above int64: uint64
      {"18446744073709551615", "18446744073709551615"},  // iperf3's "none"
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "18446744073709552000"},  // beyond both: a double
      {"-9223372036854775809", "-9223372036854776000"},
      {"100000000000000000000", "100000000000000000000"},
      {"2.5", "2.5"},
      {"1e3", "1000"},
      {"1E+3", "1000"},
      {"-1.5e-7", "-1.5e-7"},
      {"0.30620024308417537", "0.30620024308417537"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {R"("")", R"("")"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u20AC")", "\"Aé€\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},  // a surrogate pair
      {"\"获取\"", "\"获取\""},
      {"[]", "[]"},
      {"[1, [2, []], {}]", "[1,[2,[]],{}]"},
      {R"({"b":1,"a":{"c":[true,null]}})", R"({"a":{"c":[true,null]},"b":1})"},
      {R"( { "x" : "y" } )", R"({"x":"y"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.input), c.expected) << c.input;
}

TEST(ReadJson, RefusesWhatIsNotStrictJson) {
  const TextCase cases[] = {
      {"", "json: text ends where a value belongs at byte 0"},
      {"   ", "json: text ends where a value belongs at byte 3"},
      {"1 2", "json: text after the value at byte 2"},
      {"{} x", "json: text after the value at byte 3"},
      {"01", "json: leading zero at byte 1"},
      {"-", "json: unexpected byte at byte 1"},
      {"+1", "json: unexpected byte at byte 0"},
      {".5", "json: unexpected byte at byte 0"},
      {"1.", "json: digits belong after '.' at byte 2"},
      {"1e", "json: digits belong in an exponent at byte 2"},
      {"1e999", "json: number out of range at byte 0"},
      {"-1e999", "json: number out of range at byte 0"},
      {"1e-999", "json: number out of range at byte 0"},
      {"NaN", "json: unexpected byte at byte 0"},
      {"tru", "json: unknown literal at byte 0"},
      {"nul", "json: unknown literal at byte 0"},
      {"[1,]", "json: unexpected byte at byte 3"},
      {"[1 2]", "json: ',' or ']' belongs here at byte 3"},
      {"[", "json: text ends where a value belongs at byte 1"},
      {R"({"a" 1})", "json: ':' belongs here at byte 5"},
      {R"({"a":1,})", "json: a member name belongs here at byte 7"},
      {R"({a:1})", "json: a member name belongs here at byte 1"},
      {R"({"a":1 "b":2})", "json: ',' or '}' belongs here at byte 7"},
      {R"({"a":1,"a":2})", "json: member named twice at byte 7"},
      {"\"abc", "json: string not closed at byte 4"},
      {"\"a\tb\"", "json: control byte in a string at byte 2"},
      {R"("\x")", "json: unknown escape at byte 2"},
      {R"("\u12x4")", "json: bad hex digit in a \\u escape at byte 6"},
      {R"("\u12)", "json: \\u escape cut short at byte 3"},
      {R"("\ud83d")", "json: lone high surrogate at byte 7"},
      {R"("\ud83dx")", "json: lone high surrogate at byte 7"},
      {R"("\ud83d\u0041")", "json: lone high surrogate at byte 13"},
      {R"("\ude00")", "json: lone low surrogate at byte 7"},
      {"\"\xFF\"", "json: invalid UTF-8 at byte 1"},
      {"\"\xC0\x80\"", "json: invalid UTF-8 at byte 1"},      // overlong
      {"\"\xED\xA0\x80\"", "json: invalid UTF-8 at byte 1"},  // a surrogate
      {"\"\xF4\x90\x80\x80\"", "json: invalid UTF-8 at byte 1"},
      {"\"\xE2\x82\"", "json: invalid UTF-8 at byte 1"},  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.input), "error: " + c.expected) << c.input;
}

TEST(ReadJson, BoundsNesting) {
  // Exactly kMaxDepth open arrays are still accepted. With one more around them, the bracket that
  // goes over the limit is the 65th, which stands at byte 64.
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(read(deepest).ok());
  const std::string tooDeep = "[" + deepest + "]";
  EXPECT_EQ(roundTrip(tooDeep), "error: json: nested too deep at byte 64");
  // Far deeper input ends at the limit, not in a stack overflow.
  const std::string hostile(1'000'000, '{');
  EXPECT_FALSE(read(hostile).ok());
}

TEST(ReadJson, AccessorsTakeOnlyWhatTheyName) {
  // The tree is kept in a variable because member returns a pointer, which is used after the call.
  const Value document =
      *read(R"({"n":5,"big":18446744073709551615,"d":2.0,"f":2.5,"neg":-1,"s":"5"})");
  struct CountCase {
    const char* key;
    std::optional<std::uint64_t> count;
    std::optional<double> number;
  };
  // A count needs a whole, non-negative number, so 2.0 passes as 2 while 2.5 and -1 do not. The
  // string "5" is converted by neither accessor. As a double, the largest uint64 rounds up to
  // 2^64, and the literal in the table rounds the same way.
  const CountCase cases[] = {
      {"n", 5, 5.0},
      {"big", UINT64_MAX, 18446744073709551615.0},
      {"d", 2, 2.0},
      {"f", std::nullopt, 2.5},
      {"neg", std::nullopt, -1.0},
      {"s", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Value* value = member(document, c.key);
    // ASSERT rather than EXPECT: the lines below dereference the pointer.
    ASSERT_NE(value, nullptr) << c.key;
    EXPECT_EQ(asCount(*value), c.count) << c.key;
    EXPECT_EQ(asDouble(*value), c.number) << c.key;
  }
  EXPECT_EQ(member(document, "missing"), nullptr);
  // Asking an array for a member yields null, just as a missing name does.
  EXPECT_EQ(member(*read("[1]"), "n"), nullptr);
  // 2^64 is one more than a uint64 can hold, so this whole, positive double is still no count.
  EXPECT_EQ(asCount(*read("1.8446744073709552e19")), std::nullopt);  // 2^64
}

}  // namespace
}  // namespace bv::json
