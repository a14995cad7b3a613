/*
 * Builds a double-quoted, printable rendering of arbitrary bytes. The loop decodes one code point
 * at a time from the front of the text, then copies it, puts a backslash before it or writes it as
 * an escape, and drops the bytes it used. A byte that starts no valid sequence is escaped alone
 * and decoding resumes at the very next byte, so each round advances and the loop ends.
 */
#include "startup/quote.hpp"

#include <cstdint>

namespace bv::startup {
namespace {

struct Rune {
  char32_t value;
  std::size_t size;  // 0: the first byte starts no valid UTF-8 sequence
};

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
Rune decodeRune(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The text must not be empty, as its first byte is read without a check.
  const unsigned char first = byte(0);
  if (first < 0x80) return {first, 1};
  std::size_t size = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t value = 0;
  // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2. Example: C3 A9
  // gives 3, then 3 << 6 | 0x29 = U+00E9.
  if (first >= 0xC2 && first <= 0xDF) {
    size = 2, value = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    size = 3, value = first & 0x0F;
    // The narrowed second byte keeps out overlong forms after E0 and F0, surrogates after ED, and
    // values above U+10FFFF after F4.
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    size = 4, value = first & 0x07;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  // The length test comes first, since a truncated sequence may lack the second byte.
  if (text.size() < size || byte(1) < low || byte(1) > high) return {0, 0};
  for (std::size_t i = 1; i < size; ++i) {
    if (!isContinuation(byte(i))) return {0, 0};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, size};
}

struct Range {
  char32_t first, last;
};

// Code points above ASCII that don't print: C1 controls, spaces other than
// the ASCII one, line and paragraph separators, the common format characters,
// private use and noncharacters.
constexpr Range kNotPrintable[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  for (const Range& range : kNotPrintable) {
    if (rune >= range.first && rune <= range.last) return false;
  }
  return true;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first, zero-padded: 0x7F with two digits starts at shift 4 and gives "7f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

void appendEscaped(std::string& out, char32_t rune) {
  switch (rune) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (rune < 0x80) {
    out += "\\x", appendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u", appendHex(out, rune, 4);
  } else {
    out += "\\U", appendHex(out, rune, 8);
  }
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    Rune rune = decodeRune(text);
    if (rune.size == 0) {
      out += "\\x", appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    // Both characters are printable, so they must be caught before that test or they would go out
    // bare.
    if (rune.value == '"' || rune.value == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune.value));
    } else if (isPrintable(rune.value)) {
      out.append(text.substr(0, rune.size));
    } else {
      appendEscaped(out, rune.value);
    }
    text.remove_prefix(rune.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace bv::startup
