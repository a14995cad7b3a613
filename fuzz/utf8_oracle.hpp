#pragma once
// The fuzz targets' own reading of UTF-8, independent of the writers': the
// length of the well-formed sequence at a byte (0 where none starts), and a
// text with every ill-formed byte replaced by U+FFFD, as the writers must.

#include <cstddef>
#include <string>
#include <string_view>

namespace bv::fuzz {

inline size_t utf8Length(std::string_view text, size_t at) {
  auto b = [&](size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return b(i) >= lo && b(i) <= hi;
  };
  unsigned lead = b(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    return cont(1, lead == 0xE0 ? 0xA0 : 0x80, lead == 0xED ? 0x9F : 0xBF) && cont(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return cont(1, lead == 0xF0 ? 0x90 : 0x80, lead == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3)
               ? 4
               : 0;
  }
  return 0;
}

inline std::string sanitized(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8Length(text, i);
    out.append(length ? text.substr(i, length) : "\xEF\xBF\xBD");
    i += length ? length : 1;
  }
  return out;
}

}  // namespace bv::fuzz
