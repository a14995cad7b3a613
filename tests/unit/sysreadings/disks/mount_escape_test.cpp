/*
 * Checks the decoding of escaped mount paths. One table feeds decodeQuotedBody valid and malformed
 * bodies and expects either the decoded bytes or nothing at all, never a partial result. The
 * second test covers decodeMountPoint, which has no way to fail and hands back its input instead.
 */
#include "sysreadings/disks/mount_escape.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bv::sys {
namespace {

// U+FFFD in UTF-8, expected once for each raw byte outside a valid sequence: E2 82 before an x
// gives two of them, then the x.
const std::string kFffd = "\xEF\xBF\xBD";

struct DecodeCase {
  std::string text;
  std::optional<std::string> decoded;  // nothing: the decoding fails
};

TEST(DecodeQuotedBody, DecodesEveryEscapeOfALiteralBody) {
  const DecodeCase cases[] = {
      {"/mnt/plain", "/mnt/plain"},
      {"", ""},
      {R"(/mnt/my\040disk)", "/mnt/my disk"},
      {R"(/a\011b)", "/a\tb"},
      {R"(/a\012b)", "/a\nb"},
      {R"(/a\134b)", "/a\\b"},
      {R"(\377)", "\xFF"},  // escaped bytes are taken as they are
      {R"(\000)", std::string(1, '\0')},
      {R"(\x41\x7a\xfF)", "Az\xFF"},
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\U0001F600)", "\xF0\x9F\x98\x80"},
      {R"(\a\b\f\n\r\t\v)", "\a\b\f\n\r\t\v"},
      {R"(\\ \")", "\\ \""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"/mnt/\xFF\xFE", "/mnt/" + kFffd + kFffd},
      {"\xC3", kFffd},
      {"\xE2\x82x", kFffd + kFffd + "x"},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // an encoded surrogate is not UTF-8
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"a\"b", std::nullopt},
      {R"(\400)", std::nullopt},  // above 377 octal
      {R"(\12)", std::nullopt},
      {R"(\18a)", std::nullopt},
      {R"(\x4)", std::nullopt},
      {R"(\xg1)", std::nullopt},
      {R"(\u00e)", std::nullopt},
      {R"(\ud800)", std::nullopt},
      {R"(\U00110000)", std::nullopt},
      {R"(\')", std::nullopt},
      {R"(\q)", std::nullopt},
      {"trailing\\", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeQuotedBody(c.text), c.decoded) << c.text;
  }
}

TEST(DecodeMountPoint, KeepsTheUndecodedTextWhenDecodingFails) {
  EXPECT_EQ(decodeMountPoint(R"(/mnt/a\040b)"), "/mnt/a b");
  // The bare quotes fail the decoding as a whole, so the valid \040 stays as four characters too.
  EXPECT_EQ(decodeMountPoint(R"(/mnt/"q"\040x)"), R"(/mnt/"q"\040x)");
  // The FF byte stays raw here, since a failed decoding replaces nothing.
  EXPECT_EQ(decodeMountPoint("/mnt/\xFF\\q"), "/mnt/\xFF\\q");
}

}  // namespace
}  // namespace bv::sys
