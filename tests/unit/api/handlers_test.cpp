/*
 * Tables of inputs and expected results for the access key check, the bearer token reader and the
 * decimal reader. Each test walks its table and prints the input of a failing row, so a new rule
 * is one more row.
 */
#include "api/handlers.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace bv::api {
namespace {

struct KeyCase {
  const char* header;
  const char* query;
  const char* configured;
  bool passes;
};

// Header and query are each compared with the configured key, and one match is enough: a wrong
// header beside the query "k1" still passes. An empty configured key goes through the same
// comparison, so "any" with "other" fails, while leaving either of them empty passes.
TEST(KeyDecision, HeaderOrFailingThatQueryMustEqualTheConfiguredKey) {
  const KeyCase cases[] = {
      // configured key set
      {"k1", "", "k1", true},
      {"", "k1", "k1", true},
      {"wrong", "k1", "k1", true},
      {"k1", "wrong", "k1", true},
      {"", "", "k1", false},
      {"wrong", "wrong", "k1", false},
      {"K1", "", "k1", false},     // case counts
      {"k1 ", "", "k1", false},    // nothing trimmed
      {"k", "k10", "k1", false},   // lengths differ both ways
      // configured key empty
      {"", "", "", true},
      {"any", "", "", true},       // the empty query key matches
      {"", "any", "", true},
      {"any", "other", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyMatches(c.header, c.query, c.configured), c.passes)
        << "header=" << c.header << " query=" << c.query << " configured=" << c.configured;
  }
}

// The optional keeps a token that was sent empty ("Bearer" and two blanks) apart from no token at
// all. The scheme ignores case but must stand first and be followed by a space, not a tab.
TEST(BearerToken, OnlyTheBearerSchemeGivesAToken) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"Bearer k1", "k1"},
      {"bearer k1", "k1"},
      {"BEARER k1", "k1"},
      {"Bearer   k1", "k1"},        // blanks after the scheme are not the token's
      {"Bearer k1 k2", "k1 k2"},    // the rest is, as sent
      {"Bearer  ", ""},             // sent, empty
      {"", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearerk1", std::nullopt},
      {"Basic azE6", std::nullopt},
      {"Bearer\tk1", std::nullopt},
      {" Bearer k1", std::nullopt},
  };
  for (const auto& [header, token] : cases) {
    EXPECT_EQ(bearerToken(header), token) << '"' << header << '"';
  }
}

// The whole text must be well formed before its size matters: "12345678901a" gives 0, not the
// maximum. Leading zeros don't count towards the length, so "0000000000012" is 12.
TEST(DecimalReading, MalformedTextsReadAsZeroAndLongOnesClamp) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const std::pair<const char*, std::int32_t> cases[] = {
      {"", 0},           {"5", 5},          {"007", 7},        {"-3", -3},
      {"+7", 7},         {" 7", 0},         {"7 ", 0},         {"abc", 0},
      {"1_0", 0},        {"--1", 0},        {"+", 0},          {"0x10", 0},
      {"70000", 70000},  {"999999999", 999999999},
      {"2147483647", kMax},                 {"2147483648", kMax},
      {"99999999999", kMax},                {"-2147483648", kMin},
      {"-99999999999", kMin},               {"0000000000012", 12},
      {"123456789012345678901234567890", kMax},
      {"12345678901a", 0},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(readDecimalInt32(text), expected) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace bv::api
