// The Prometheus text writer: families with label values, HELP texts and
// sample values taken from the input are written, then read back by a small
// strict reader of the text format here. Every label value must read back
// as its bytes with invalid UTF-8 mended, every HELP text as given, every
// value as the same double, and no line may break inside a sample.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "utf8_oracle.hpp"
#include "prom/text_writer.hpp"

namespace {

using bv::fuzz::require;
using bv::fuzz::sanitized;
using bv::prom::MetricType;
using bv::prom::TextWriter;

// labelled decides whether cpu and device count, and isInteger which of integer and number does.
// The members left out keep their defaults and are not read again.
struct Sample {
  std::string cpu, device;  // label values as given
  bool labelled = false;
  bool isInteger = false;
  std::uint64_t integer = 0;
  double number = 0;
};

struct Family {
  std::string name, help;
  MetricType type = MetricType::Gauge;
  std::vector<Sample> samples;
};

// Once the input runs out, the provider hands back lower bounds, false and empty strings, so every
// input gives a valid list. An empty one gives no families at all.
std::vector<Family> buildFamilies(FuzzedDataProvider& input) {
  std::vector<Family> families;
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t f = 0; f < count; ++f) {
    Family family;
    // Numbered rather than drawn from the input, so names are distinct and need no escaping.
    family.name = "brisvane_fuzz_" + std::to_string(f);
    family.help = input.ConsumeRandomLengthString(40);
    family.type = input.ConsumeBool() ? MetricType::Counter : MetricType::Gauge;
    const size_t samples = input.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t s = 0; s < samples; ++s) {
      Sample sample;
      sample.labelled = input.ConsumeBool();
      if (sample.labelled) {
        sample.cpu = input.ConsumeRandomLengthString(30);
        sample.device = input.ConsumeRandomLengthString(30);
      }
      sample.isInteger = input.ConsumeBool();
      if (sample.isInteger) {
        sample.integer = input.ConsumeIntegral<std::uint64_t>();
      } else {
        // Raw bits reach every double: subnormals, -0, NaN and infinities.
        std::uint64_t bits = input.ConsumeIntegral<std::uint64_t>();
        // Copies the bit pattern. An assignment would convert the integer's value instead and
        // never give a NaN or an infinity.
        std::memcpy(&sample.number, &bits, sizeof sample.number);
      }
      family.samples.push_back(std::move(sample));
    }
    families.push_back(std::move(family));
  }
  return families;
}

std::string write(const std::vector<Family>& families) {
  TextWriter out;
  for (const Family& family : families) {
    out.family(family.name, family.type, family.help);
    for (const Sample& s : family.samples) {
      // Exactly one of these four conditions holds for a sample. Integers stay std::uint64_t all
      // the way, because a double can't hold each of them: 9007199254740993 would turn into
      // 9007199254740992.
      if (s.labelled && s.isInteger) out.sample({{"cpu", s.cpu}, {"device", s.device}}, s.integer);
      if (s.labelled && !s.isInteger) out.sample({{"cpu", s.cpu}, {"device", s.device}}, s.number);
      if (!s.labelled && s.isInteger) out.sample({}, s.integer);
      if (!s.labelled && !s.isInteger) out.sample({}, s.number);
    }
  }
  return out.take();
}

// Reads the text line by line, in step with the families that made it.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Must be called in the order the families were written, since each call goes on where the last
  // one stopped.
  void expectFamily(const Family& family) {
    // Should the writer leave a header here after all, the next family's HELP check or the final
    // atEnd() would fail on it.
    if (family.samples.empty()) return;  // no trace of it
    // unescapeHelp returns the text still escaped, which is the form the line holds; the
    // unescaping is checked inside it.
    require(line() == "# HELP " + family.name + " " + unescapeHelp(family), "HELP line");
    const char* type = family.type == MetricType::Counter ? "counter" : "gauge";
    require(line() == "# TYPE " + family.name + " " + type, "TYPE line");
    for (const Sample& sample : family.samples) expectSample(family.name, sample);
  }

  bool atEnd() const { return at_ == text_.size(); }

 private:
  // Returns the next line without its line feed and moves past it. At the end of the text the
  // search finds nothing, so a missing line fails here too.
  std::string line() {
    size_t end = text_.find('\n', at_);
    require(end != std::string_view::npos, "every line ends with a line feed");
    std::string read(text_.substr(at_, end - at_));
    at_ = end + 1;
    return read;
  }

  // The HELP text as a reader of the format gets it back.
  static std::string unescapeHelp(const Family& family) {
    std::string escaped;
    bv::prom::appendHelpText(escaped, family.help);
    require(escaped.find('\n') == std::string::npos, "no raw line feed in HELP");
    std::string back;
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] != '\\') {
        back += escaped[i];
        continue;
      }
      require(i + 1 < escaped.size(), "HELP escape cut short");
      // Steps onto the escaped character, so the second backslash of a pair isn't taken for the
      // start of another escape.
      char e = escaped[++i];
      require(e == '\\' || e == 'n', "known HELP escape");
      back += e == 'n' ? '\n' : '\\';
    }
    require(back == family.help, "HELP reads back");
    return escaped;
  }

  void expectSample(const std::string& name, const Sample& sample) {
    std::string text = line();
    // A view into text, which therefore has to stay alive until the value is checked.
    std::string_view rest = text;
    require(rest.starts_with(name), "sample name");
    rest.remove_prefix(name.size());
    if (sample.labelled) {
      require(rest.starts_with("{cpu=\""), "first label");
      // 6 is the length of {cpu=" and the 9 below that of ,device=" with the opening quote
      // included, so labelValue starts at the value's first byte.
      rest.remove_prefix(6);
      require(labelValue(rest) == sanitized(sample.cpu), "cpu reads back");
      require(rest.starts_with(",device=\""), "second label");
      rest.remove_prefix(9);
      require(labelValue(rest) == sanitized(sample.device), "device reads back");
      require(rest.starts_with("}"), "labels closed");
      rest.remove_prefix(1);
    }
    require(rest.starts_with(" "), "a blank before the value");
    rest.remove_prefix(1);
    expectValue(std::string(rest), sample);
  }

  // Consumes a label value and its closing quote; returns it unescaped.
  static std::string labelValue(std::string_view& rest) {
    std::string value;
    for (size_t i = 0;; ++i) {
      require(i < rest.size(), "label value closed");
      char c = rest[i];
      // Only an unescaped quote gets here, as the escape branch below steps over the others. In
      // a\"b" the quote at index 2 joins the value, the one at index 4 ends it, and five
      // characters are removed.
      if (c == '"') {
        rest.remove_prefix(i + 1);
        require(sanitized(value) == value, "label values are valid UTF-8");
        return value;
      }
      if (c != '\\') {
        value += c;
        continue;
      }
      require(i + 1 < rest.size(), "label escape cut short");
      char e = rest[++i];
      require(e == '\\' || e == '"' || e == 'n', "known label escape");
      value += e == 'n' ? '\n' : e;
    }
  }

  static void expectValue(const std::string& text, const Sample& sample) {
    if (sample.isInteger) {
      require(text == std::to_string(sample.integer), "integers in decimal");
      return;
    }
    // Comes before the comparison at the end, which a NaN would fail because it equals nothing,
    // itself included. Its sign and payload aren't compared.
    if (std::isnan(sample.number)) {
      require(text == "NaN", "NaN");
      return;
    }
    if (std::isinf(sample.number)) {
      require(text == (sample.number > 0 ? "+Inf" : "-Inf"), "infinities");
      return;
    }
    // strtod would also take leading blanks, hexadecimal and words such as inf, so other
    // characters are ruled out first.
    require(text.find_first_not_of("0123456789.e+-") == std::string::npos, "a plain number");
    char* end = nullptr;
    double read = std::strtod(text.c_str(), &end);
    require(end == text.c_str() + text.size(), "the whole value is a number");
    // The sign is compared separately because -0.0 == 0.0 holds.
    require(read == sample.number && std::signbit(read) == std::signbit(sample.number),
            "doubles read back exactly");
  }

  // Not owned: the string given to the constructor must outlive the reader.
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<Family> families = buildFamilies(input);
  // Kept in a variable because the reader holds only a view of it.
  std::string text = write(families);
  Reader reader(text);
  for (const Family& family : families) reader.expectFamily(family);
  require(reader.atEnd(), "nothing after the last family");
  return 0;
}
