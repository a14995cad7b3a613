// Mount-point unescaping.

#include "fuzz_support.hpp"
#include "sysreadings/disks/mount_escape.hpp"

namespace {

// Steps from lead byte to lead byte, taking the sequence length from the lead; empty text is
// valid.
bool validUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Length 0 marks bytes that cannot begin a character: continuation bytes, C0 and C1, which
    // could only start overlong forms, and F5 upwards.
    size_t length = byte < 0x80                    ? 1
                    : byte >= 0xC2 && byte <= 0xDF ? 2
                    : byte >= 0xE0 && byte <= 0xEF ? 3
                    : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    // Four leads narrow their second byte: E0 and F0 to exclude overlong forms, ED to exclude
    // surrogates, F4 to stay within U+10FFFF.
    if (length == 3 && byte == 0xE0 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    if (length == 3 && byte == 0xED && static_cast<unsigned char>(text[i + 1]) > 0x9F) return false;
    if (length == 4 && byte == 0xF0 && static_cast<unsigned char>(text[i + 1]) < 0x90) return false;
    if (length == 4 && byte == 0xF4 && static_cast<unsigned char>(text[i + 1]) > 0x8F) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  std::string_view text = fuzz::asText(data, size);
  auto decoded = sys::decodeQuotedBody(text);
  std::string mountPoint = sys::decodeMountPoint(text);
  // decodeMountPoint must agree with decodeQuotedBody where that succeeds and hand back the input
  // where it fails.
  fuzz::require(decoded ? mountPoint == *decoded : mountPoint == text,
                "undecodable text stays as it is");
  const bool plain = text.find_first_of("\\\"") == std::string_view::npos;
  if (plain) {
    fuzz::require(decoded.has_value(), "text without escapes decodes");
    fuzz::require(validUtf8(*decoded), "raw bytes come out as valid UTF-8");
    // Equality is asked only of valid input, since invalid bytes have to change to come out as
    // valid UTF-8.
    if (validUtf8(text)) fuzz::require(*decoded == text, "valid text without escapes is kept");
  }
  return 0;
}
