/*
 * Parses JSON text by recursive descent into a tree of Value and offers small lookups on such
 * trees. read() runs one Reader over the text: readValue() picks a parser by the first byte, and
 * the object and array parsers call back into it for their contents. The parsers share one
 * position, at_, and move it past what they accept. One that refuses its input records a message
 * through fail() and returns false, which its callers hand straight up, so the first failure ends
 * the parse.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace bv::json {
namespace {

// Serves a single text: at_ and error_ are not reset between calls, and text_ is only a view, so
// the bytes must outlive the object.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The whole text as one value; false with error() set when it is not.
  bool document(Value& out) {
    skipBlanks();
    if (!readValue(out, 0)) return false;
    skipBlanks();
    // For "1 2" the position is 2 here: a second value is an error, not ignored.
    if (at_ != text_.size()) return fail("text after the value");
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // Blanks must be skipped beforehand, as one here would reach readNumber() and fail. `depth`
  // counts the containers around the value, so only '{' and '[' raise it.
  bool readValue(Value& out, int depth) {
    if (at_ == text_.size()) return fail("text ends where a value belongs");
    switch (text_[at_]) {
      case '{':
        return readObject(out, depth + 1);
      case '[':
        return readArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!readString(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return readLiteral("true", out, Value(true));
      case 'f':
        return readLiteral("false", out, Value(false));
      case 'n':
        return readLiteral("null", out, Value(Null{}));
      default:
        // A byte that can start no value, such as 'x' or '+', also lands here and is refused as
        // "unexpected byte".
        return readNumber(out);
    }
  }

  bool readObject(Value& out, int depth) {
    // The outermost container has depth 1, so the 65th nested one stops here before it recurses
    // further, which bounds stack use.
    if (depth > kMaxDepth) return fail("nested too deep");
    ++at_;
    Object object;
    skipBlanks();
    // The empty object is settled before the loop, because the loop demands a name after a comma:
    // {"a":1,} fails.
    if (consume('}')) {
      out = std::move(object);
      return true;
    }
    for (;;) {
      skipBlanks();
      std::string key;
      if (at_ == text_.size() || text_[at_] != '"') return fail("a member name belongs here");
      // A duplicate shows only after its value has been read, so the name's offset is kept for the
      // message.
      const std::size_t keyAt = at_;
      if (!readString(key)) return false;
      skipBlanks();
      if (!consume(':')) return fail("':' belongs here");
      skipBlanks();
      Value value;
      if (!readValue(value, depth)) return false;
      if (!object.emplace(std::move(key), std::move(value)).second) {
        at_ = keyAt;
        return fail("member named twice");
      }
      skipBlanks();
      if (consume('}')) break;
      if (!consume(',')) return fail("',' or '}' belongs here");
    }
    out = std::move(object);
    return true;
  }

  bool readArray(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("nested too deep");
    ++at_;
    Array array;
    skipBlanks();
    if (consume(']')) {
      out = std::move(array);
      return true;
    }
    for (;;) {
      skipBlanks();
      Value value;
      // After a comma a value must follow: in [1,] this call meets ']' and fails.
      if (!readValue(value, depth)) return false;
      array.push_back(std::move(value));
      skipBlanks();
      if (consume(']')) break;
      if (!consume(',')) return fail("',' or ']' belongs here");
    }
    out = std::move(array);
    return true;
  }

  bool readLiteral(std::string_view word, Value& out, Value value) {
    // substr() stops at the end of the text, so "tru" just compares unequal. The byte after the
    // word is left to the caller: "truex" passes here and fails where a separator or the end
    // belongs.
    if (text_.substr(at_, word.size()) != word) return fail("unknown literal");
    at_ += word.size();
    out = std::move(value);
    return true;
  }

  // Appends to `out` without clearing it, so callers pass an empty string. The helpers for escapes
  // and multi-byte sequences move at_ themselves.
  bool readString(std::string& out) {
    ++at_;  // the opening quote
    for (;;) {
      if (at_ == text_.size()) return fail("string not closed");
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') {
        ++at_;
        return true;
      }
      // A raw line feed or tab is refused too; inside a string they may appear only as escapes.
      if (byte < 0x20) return fail("control byte in a string");
      if (byte == '\\') {
        if (!readEscape(out)) return false;
      } else if (byte < 0x80) {
        out += static_cast<char>(byte);
        ++at_;
      } else if (!copyUtf8(out)) {
        return false;
      }
    }
  }

  bool readEscape(std::string& out) {
    if (++at_ == text_.size()) return fail("escape cut short");
    // Steps past the letter, so that readUnicodeEscape() starts at the first hex digit.
    const char kind = text_[at_++];
    switch (kind) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return readUnicodeEscape(out);
      default:
        // Back onto the letter, so that the message names its offset.
        --at_;
        return fail("unknown escape");
    }
  }

  // After "\u": four hex digits, and for a high surrogate its low half.
  bool readUnicodeEscape(std::string& out) {
    std::uint32_t unit = 0;
    if (!readHex4(unit)) return false;
    // A low half is valid only behind a high one, and the branch below consumes that pair as a
    // whole.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone low surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (text_.substr(at_, 2) != "\\u") return fail("lone high surrogate");
      at_ += 2;
      if (!readHex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, unit);
    return true;
  }

  bool readHex4(std::uint32_t& unit) {
    // at_ never exceeds the size, so the subtraction cannot wrap, and the loop below needs no
    // bounds check.
    if (text_.size() - at_ < 4) return fail("\\u escape cut short");
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return fail("bad hex digit in a \\u escape");
      // `unit` must come in as 0. "00e9" runs through 0, 0, 14 and 14 * 16 + 9 = 233.
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // `code` is no surrogate, since readUnicodeEscape() has refused or joined those. U+20AC takes
  // the three-byte branch: E2 82 AC.
  static void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // One multi-byte UTF-8 sequence, checked: no overlong forms, surrogates
  // or code points above U+10FFFF.
  bool copyUtf8(std::string& out) {
    const auto lead = static_cast<unsigned char>(text_[at_]);
    std::size_t length = 0;
    // The range allowed for the second byte; the leads below narrow it, while later bytes keep 80
    // to BF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // E0 80 80 would spell U+0000 in three bytes, and ED A0 80 would be the surrogate U+D800.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // F0 8F BF BF would be an overlong U+FFFF, and F4 90 80 80 would be U+110000.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return fail("invalid UTF-8");
    }
    // Must come before the loop, which indexes up to at_ + length - 1 unchecked.
    if (text_.size() - at_ < length) return fail("invalid UTF-8");
    for (std::size_t i = 1; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(text_[at_ + i]);
      const unsigned char from = i == 1 ? low : 0x80;
      const unsigned char to = i == 1 ? high : 0xBF;
      if (byte < from || byte > to) return fail("invalid UTF-8");
    }
    out.append(text_.substr(at_, length));
    at_ += length;
    return true;
  }

  // The grammar's number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool readNumber(Value& out) {
    const std::size_t start = at_;
    consume('-');
    // Nothing but a fraction, an exponent or the end of the number may follow a first 0: 0.5
    // passes, 007 and -01 fail.
    if (consume('0')) {
      if (isDigit()) return fail("leading zero");
    } else if (!skipDigits()) {
      return fail("unexpected byte");
    }
    bool integral = true;
    if (consume('.')) {
      integral = false;
      if (!skipDigits()) return fail("digits belong after '.'");
    }
    if (consume('e') || consume('E')) {
      integral = false;
      // Takes one sign at most: in 1e+-5 the '-' is left standing and skipDigits() fails on it.
      if (!consume('+')) consume('-');
      if (!skipDigits()) return fail("digits belong in an exponent");
    }
    const std::string_view number = text_.substr(start, at_ - start);
    // The spelling decides, not the value: 1.0 and 1e3 become doubles, though asCount() still
    // accepts them.
    if (integral) return readInteger(number, start, out);
    return readDouble(number, start, out);
  }

  // Integers beyond both 64-bit ranges are still JSON: they become doubles.
  bool readInteger(std::string_view number, std::size_t start, Value& out) {
    const char* first = number.data();
    const char* last = first + number.size();
    std::int64_t signedValue = 0;
    if (auto [end, error] = std::from_chars(first, last, signedValue);
        error == std::errc() && end == last) {
      out = signedValue;
      return true;
    }
    // Reached by 9223372036854775808, one above the int64 range. from_chars() takes no minus sign
    // for an unsigned type, so a negative number below the int64 range goes on to readDouble().
    std::uint64_t unsignedValue = 0;
    if (auto [end, error] = std::from_chars(first, last, unsignedValue);
        error == std::errc() && end == last) {
      out = unsignedValue;
      return true;
    }
    return readDouble(number, start, out);
  }

  bool readDouble(std::string_view number, std::size_t start, Value& out) {
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
      // Makes the message name the number's first byte instead of the one after it.
      at_ = start;
      return fail("number out of range");
    }
    out = value;
    return true;
  }

  bool isDigit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }

  // False when there was no digit at all, which is how readNumber() demands at least one.
  bool skipDigits() {
    const std::size_t start = at_;
    while (isDigit()) ++at_;
    return at_ > start;
  }

  bool consume(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // Just the four blanks JSON allows; a form feed, for one, stays and is refused by whoever reads
  // next.
  void skipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // Returns false so that a parser can fail in one statement. The offset counts from 0 and is at_
  // as it stands, so a caller that means another byte moves at_ first.
  bool fail(std::string_view what) {
    error_ = "json: " + std::string(what) + " at byte " + std::to_string(at_);
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace

Result<Value> read(std::string_view text) {
  Reader reader(text);
  // document() fills this value in place; on failure it is dropped and only the message goes out.
  // Strings are copied into the tree, so it may outlive `text`.
  Result<Value> value{Value()};
  if (!reader.document(*value)) return Error{reader.error()};
  return value;
}

// The pointer leads into `value` and is good only while that member exists. A Record counts as no
// object here.
const Value* member(const Value& value, std::string_view key) {
  if (!value.is<Object>()) return nullptr;
  const Object& object = value.as<Object>();
  // The map compares std::string keys only, so the view is copied for the lookup.
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &found->second;
}

std::optional<std::uint64_t> asCount(const Value& value) {
  if (value.is<std::uint64_t>()) return value.as<std::uint64_t>();
  if (value.is<std::int64_t>()) {
    const std::int64_t number = value.as<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  if (value.is<double>()) {
    // The range is tested before the cast, which is undefined for a double that does not fit. 1e3
    // gives 1000; 1.5, -1.0 and NaN give nullopt.
    const double number = value.as<double>();
    // 2^64 itself is out: a double that large holds no uint64.
    if (number >= 0 && number < 18446744073709551616.0 && std::trunc(number) == number) {
      return static_cast<std::uint64_t>(number);
    }
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> asDouble(const Value& value) {
  if (value.is<double>()) return value.as<double>();
  if (value.is<std::int64_t>()) return static_cast<double>(value.as<std::int64_t>());
  if (value.is<std::uint64_t>()) return static_cast<double>(value.as<std::uint64_t>());
  return std::nullopt;
}

}  // namespace bv::json
