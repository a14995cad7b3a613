#pragma once
// The Prometheus text exposition format, version 0.0.4: families of samples,
// each family under its HELP and TYPE lines. Label values come from the
// outside world (mount points, interface names), so they are escaped here
// and never by callers. Not thread-safe; one writer per scrape.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace bv::prom {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Counter, Gauge };

struct Label {
  std::string_view name;  // one of ours: [a-zA-Z_][a-zA-Z0-9_]*
  std::string_view value;  // any bytes
};

class TextWriter {
 public:
  // Starts a family. Its HELP and TYPE lines are written with its first
  // sample, so a family that gets none leaves no trace. `name` is one of
  // ours; `help` is escaped.
  void family(std::string_view name, MetricType type, std::string_view help);

  // One sample of the family begun last, in the order given.
  void sample(std::initializer_list<Label> labels, double value);
  void sample(std::initializer_list<Label> labels, std::uint64_t value);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void beginSample(std::initializer_list<Label> labels);

  std::string text_;
  std::string name_;
  std::string pendingHead_;  // HELP and TYPE, until the first sample
};

// A label value as the format writes it between its double quotes:
// backslash, double quote and line feed escaped, and every byte that is not
// part of valid UTF-8 replaced by U+FFFD (Prometheus refuses the whole scrape
// for one invalid label value).
void appendLabelValue(std::string& out, std::string_view value);

// A HELP text: backslash and line feed escaped, bytes as given.
void appendHelpText(std::string& out, std::string_view help);

// A sample value: integers in decimal, other doubles in the shortest form
// that reads back the same, and "NaN", "+Inf", "-Inf".
void appendValue(std::string& out, double value);

}  // namespace bv::prom
