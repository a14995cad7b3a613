// The JSON writer: a value tree built from the input is written, read back
// by a small strict JSON reader here, and compared with the tree. A tree
// holding NaN or an infinity must make the writer throw UnsupportedValue.

#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.hpp"
#include "utf8_oracle.hpp"
#include "json/writer.hpp"

namespace {

using namespace bv;
using json::Value;

// Declared ahead because buildContainer and buildValue call each other. The root has depth 0 and
// each container level adds one.
Value buildValue(FuzzedDataProvider& input, int depth);

// Whether the finished tree holds NaN or an infinity (a member may have been
// replaced after it was built, so the tree is asked, not the builder).
bool holdsNonFinite(const Value& value) {
  if (value.is<double>()) return !std::isfinite(value.as<double>());
  if (value.is<json::Array>()) {
    for (const Value& element : value.as<json::Array>()) {
      if (holdsNonFinite(element)) return true;
    }
  }
  if (value.is<json::Object>()) {
    for (const auto& [key, member] : value.as<json::Object>()) {
      if (holdsNonFinite(member)) return true;
    }
  }
  if (value.is<json::Record>()) {
    for (const auto& [key, member] : value.as<json::Record>().members) {
      if (holdsNonFinite(member)) return true;
    }
  }
  return false;
}

// At most 40 arbitrary bytes, possibly none, so strings and keys need not be valid UTF-8; that is
// why the comparisons below go through sanitized().
std::string buildString(FuzzedDataProvider& input) { return input.ConsumeRandomLengthString(40); }

// kind 0 gives an array, 1 an object and any other value a record. Up to five children are built
// one level deeper, and that growing depth is what ends the recursion in buildValue.
Value buildContainer(FuzzedDataProvider& input, int kind, int depth) {
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 5);
  if (kind == 0) {
    json::Array array;
    for (size_t i = 0; i < count; ++i) array.push_back(buildValue(input, depth + 1));
    return array;
  }
  if (kind == 1) {
    json::Object object;
    for (size_t i = 0; i < count; ++i) {
      std::string key = buildString(input);
      // A key drawn twice assigns over the earlier member, so the object may end up with fewer
      // than count members.
      object[key] = buildValue(input, depth + 1);
    }
    return object;
  }
  json::Record record;
  for (size_t i = 0; i < count; ++i) {
    // Drawn in its own statement so that the key's bytes are consumed before the value's; as two
    // arguments of one call their order would be left to the compiler.
    std::string key = buildString(input);
    record.add(key, buildValue(input, depth + 1));
  }
  return record;
}

Value buildValue(FuzzedDataProvider& input, int depth) {
  // Kinds 6 to 8 are the containers and are offered only at depths 0 to 5; at depth 6 just the
  // scalars remain. Once the input is used up the provider returns the lower bound, so the
  // remaining values become null and the remaining counts 0.
  const int kind = input.ConsumeIntegralInRange<int>(0, depth < 6 ? 8 : 5);
  switch (kind) {
    case 0:
      return json::Null{};
    case 1:
      return input.ConsumeBool();
    case 2:
      return input.ConsumeIntegral<std::int64_t>();
    case 3:
      return input.ConsumeIntegral<std::uint64_t>();
    case 4: {
      // Raw bits reach every double: subnormals, -0, NaN and infinities.
      double number;
      std::uint64_t bits = input.ConsumeIntegral<std::uint64_t>();
      std::memcpy(&number, &bits, sizeof number);
      return number;
    }
    case 5:
      return buildString(input);
    default:
      return buildContainer(input, kind - 6, depth);
  }
}

// The input's bytes with each byte outside valid UTF-8 as U+FFFD, as the
// writer promises.
using fuzz::sanitized;

// A strict reader for the writer's output: no whitespace, compact form.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Walks the expected tree and the text side by side: each call consumes exactly the text of one
  // value, leaves at_ just behind it and aborts at the first difference.
  void expectValue(const Value& value) {
    if (value.is<json::Null>()) return literal("null");
    if (value.is<bool>()) return literal(value.as<bool>() ? "true" : "false");
    // Only a prefix is compared here: 12 would match the start of 123, and the leftover 3 then
    // fails at the next expect() or at atEnd().
    if (value.is<std::int64_t>()) return literal(std::to_string(value.as<std::int64_t>()));
    if (value.is<std::uint64_t>()) return literal(std::to_string(value.as<std::uint64_t>()));
    if (value.is<double>()) return number(value.as<double>());
    if (value.is<std::string>()) {
      fuzz::require(string() == sanitized(value.as<std::string>()), "strings read back");
      return;
    }
    if (value.is<json::Array>()) {
      expect('[');
      const json::Array& array = value.as<json::Array>();
      for (size_t i = 0; i < array.size(); ++i) {
        if (i > 0) expect(',');
        expectValue(array[i]);
      }
      return expect(']');
    }
    // Objects and records share one notation, so both are brought into one list and checked by the
    // same loop. What reaches the else branch can only be a record, since the other kinds have
    // returned.
    std::vector<std::pair<std::string, const Value*>> members;
    if (value.is<json::Object>()) {
      for (const auto& [key, member] : value.as<json::Object>()) members.emplace_back(key, &member);
    } else {
      for (const auto& [key, member] : value.as<json::Record>().members) {
        members.emplace_back(key, &member);
      }
    }
    expect('{');
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) expect(',');
      // Keys are matched by position, not looked up, so two keys that become equal after the
      // replacement still meet their own values.
      fuzz::require(string() == sanitized(members[i].first), "keys read back in order");
      expect(':');
      expectValue(*members[i].second);
    }
    expect('}');
  }

  bool atEnd() const { return at_ == text_.size(); }

 private:
  // The bound is tested before the byte is read, and at_ moves only after a match, so at_ never
  // passes the end of the text.
  void expect(char c) {
    fuzz::require(at_ < text_.size() && text_[at_] == c, "JSON structure");
    ++at_;
  }

  // substr shortens the piece at the end of the text, so a word that is cut off compares unequal
  // instead of reading past the end.
  void literal(std::string_view word) {
    fuzz::require(text_.substr(at_, word.size()) == word, "literal or integer text");
    at_ += word.size();
  }

  void number(double expected) {
    size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    fuzz::require(at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])),
                  "a number begins with a digit");
    // Signs belong to the set because of exponents such as 1e-7. A comma or closing bracket ends
    // the token.
    while (at_ < text_.size() &&
           std::string_view("0123456789.e+-").find(text_[at_]) != std::string_view::npos) {
      ++at_;
    }
    std::string token(text_.substr(start, at_ - start));
    double read = std::strtod(token.c_str(), nullptr);
    // 0.0 == -0.0 holds, so the sign is compared separately. NaN, which would equal nothing,
    // cannot arrive here because such trees must be refused by the writer.
    fuzz::require(read == expected && std::signbit(read) == std::signbit(expected),
                  "doubles read back exactly");
    // Comparing digits alone leaves the writer free to choose its layout: 100 and 1e+02 both
    // reduce to 1, while a needlessly long 0.10000000000000001 differs from 1.
    fuzz::require(significantDigits(token) == significantDigits(shortestText(expected)),
                  "the digits are the shortest round-trip digits");
  }

  // Without a precision argument to_chars gives the shortest digits that read back to the same
  // double; in scientific form these fit well within 32 bytes.
  static std::string shortestText(double value) {
    char buffer[32];
    auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    return std::string(buffer, done.ptr);
  }

  // The mantissa's digits without the zeros that padding or the decimal
  // point's position put around them.
  static std::string significantDigits(std::string_view number) {
    std::string digits;
    // Without an exponent find gives npos and the whole text is the mantissa. For 1050.0 the
    // digits 10500 are trimmed to 105; zero has no other digit and gives an empty string on both
    // sides.
    for (char c : number.substr(0, number.find('e'))) {
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    }
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return {};
    size_t last = digits.find_last_not_of('0');
    return digits.substr(first, last - first + 1);
  }

  // Called with at_ just behind the u. The length is tested once for all four digits, and the
  // result is at most 0xFFFF: 00e9 gives 0xE9.
  unsigned hex4() {
    fuzz::require(at_ + 4 <= text_.size(), "four hex digits");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      fuzz::require(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c),
                    "lower-case hex digits");
      value = value * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : c - 'a' + 10);
    }
    return value;
  }

  // Three bytes are enough because hex4() cannot give more than 0xFFFF. U+2028, for example,
  // becomes E2 80 A8.
  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Consumes a string with both quotes and returns its decoded bytes. Unescaped bytes are copied
  // as they are, so wrong UTF-8 shows up in the caller's comparison with sanitized().
  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      fuzz::require(at_ < text_.size(), "strings are closed");
      auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return out;
      fuzz::require(c >= 0x20, "no raw control bytes");
      fuzz::require(c != '<' && c != '>' && c != '&', "no raw <, > or &");
      // The test for 0x80 has to come first: it proves that at_ + 1 is not beyond the end, where
      // substr would throw.
      if (c == 0xE2 && text_.substr(at_, 1) == "\x80" &&
          (text_.substr(at_ + 1, 1) == "\xA8" || text_.substr(at_ + 1, 1) == "\xA9")) {
        fuzz::require(false, "no raw U+2028 or U+2029");
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      fuzz::require(at_ < text_.size(), "escape cut short");
      char e = text_[at_++];
      // The two strings run in parallel: the position of a letter in the first picks its byte in
      // the second, so n at index 5 gives a line feed.
      constexpr std::string_view kLetters = "\"\\/bfnrt", kMeanings = "\"\\/\b\f\n\r\t";
      const size_t simple = kLetters.find(e);
      fuzz::require(simple != std::string_view::npos || e == 'u', "known escape");
      if (e == 'u') {
        unsigned cp = hex4();
        // Surrogate halves are refused even in pairs, so characters above U+FFFF must appear as
        // raw UTF-8.
        fuzz::require(cp < 0xD800 || cp > 0xDFFF, "no surrogate escapes");
        appendUtf8(out, cp);
      } else {
        out += kMeanings[simple];
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Value value = buildValue(input, 0);
  // Settled before writing, because both outcomes are checked against it: a throw needs a
  // non-finite double in the tree, and a normal return needs none.
  const bool nonFinite = holdsNonFinite(value);
  std::string text;
  try {
    text = json::write(value);
  } catch (const json::UnsupportedValue& error) {
    fuzz::require(nonFinite, "only non-finite doubles are refused");
    std::string_view what = error.what();
    fuzz::require(what == "json: unsupported value: NaN" ||
                      what == "json: unsupported value: +Inf" ||
                      what == "json: unsupported value: -Inf",
                  "the refusal names the value");
    return 0;
  }
  fuzz::require(!nonFinite, "non-finite doubles are refused");
  // The reader keeps only a view, so text must outlive it.
  Reader reader(text);
  reader.expectValue(value);
  fuzz::require(reader.atEnd(), "nothing after the value");
  return 0;
}
