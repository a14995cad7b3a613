#include "startup/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bv::startup {
namespace {

TEST(QuoteText, EscapesWhatDoesNotPrint) {
  // The control-byte row passes a length of 4, since its first byte is zero and would otherwise
  // end the string at once.
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"端口 café", "\"端口 café\""},
      {"\xff", R"("\xff")"},
      {"a\xe7\xab", R"("a\xe7\xab")"},            // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // surrogate
      {"\xc2\x85", R"("\u0085")"},                // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},            // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},            // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},    // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji prints
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace bv::startup
