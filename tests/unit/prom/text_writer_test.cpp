#include "prom/text_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace bv::prom {
namespace {

TEST(PromLabelValue, EscapesWhatTheFormatRequiresAndMendsInvalidUtf8) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/"},
      {"", ""},
      {"/mnt/my disk", "/mnt/my disk"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"line\nbreak", "line\\nbreak"},
      {"tab\tcr\r", "tab\tcr\r"},              // only \, " and line feed are escaped
      {"\\n", "\\\\n"},                         // a literal backslash-n stays two characters
      {"m\xC3\xBCll \xE6\x95\xB0", "m\xC3\xBCll \xE6\x95\xB0"},  // valid UTF-8 kept
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},                 // cut short
      {"\xC3\"", "\xEF\xBF\xBD\\\""},           // the quote after it still escaped
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string_view("nul\0x", 5), std::string_view("nul\0x", 5)},
  };
  for (const auto& [value, written] : cases) {
    std::string out;
    appendLabelValue(out, value);
    EXPECT_EQ(out, written) << value;
  }
}

TEST(PromValue, ShortestTextThatReadsBack) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},
      {1, "1"},
      {741.44, "741.44"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {18446744073709551616.0, "18446744073709551616"},  // plain when no longer
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, written] : cases) {
    std::string out;
    appendValue(out, value);
    EXPECT_EQ(out, written);
  }
}

TEST(PromTextWriter, WritesFamiliesWithHelpAndTypeBeforeTheirSamples) {
  TextWriter out;
  out.family("x_total", MetricType::Counter, "Bytes \\ per\nline.");
  out.sample({{"interface", "eth0"}}, std::uint64_t{18446744073709551615u});
  out.sample({{"interface", "we\"ird"}, {"cpu", "1"}}, 2.5);
  out.family("never_sampled", MetricType::Gauge, "Leaves no trace.");
  out.family("y", MetricType::Gauge, "Plain.");
  out.sample({}, std::uint64_t{0});
  EXPECT_EQ(out.text(),
            "# HELP x_total Bytes \\\\ per\\nline.\n"
            "# TYPE x_total counter\n"
            "x_total{interface=\"eth0\"} 18446744073709551615\n"
            "x_total{interface=\"we\\\"ird\",cpu=\"1\"} 2.5\n"
            "# HELP y Plain.\n"
            "# TYPE y gauge\n"
            "y 0\n");
}

}  // namespace
}  // namespace bv::prom
