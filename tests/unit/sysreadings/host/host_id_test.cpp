/*
 * Checks the order of sources for the host id: the product uuid, then machine-id, then the
 * kernel's boot id, and an empty string when none is usable. Each row plants files under fixture
 * roots and compares the one resulting string.
 */
#include "sysreadings/host/host_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "unit/sysreadings/host/host_test_support.hpp"

namespace bv::sys {
namespace {

using hosttest::FixtureRoots;

// Relative to the sys root; the boot id below is relative to the proc root.
const char* const kUuid = "class/dmi/id/product_uuid";
const char* const kBootId = "sys/kernel/random/boot_id";

struct HostIdCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> sysFiles, etcFiles, procFiles;
  // Makes the uuid file exist but fail to open, which must lead on to the next source.
  bool uuidUnopenable;
  std::string expected;
};

// Uuid and boot id are lower-cased, and only the first line of the uuid counts. A machine-id needs
// 32 characters and a line feed; it keeps its case and is split 8-4-4-4-12. With 31 characters, or
// no line feed, the boot id is used.
TEST(ReadHostId, SourcesInOrder) {
  const std::string machineId = "abcdef0123456789abcdef0123456789\n";
  const HostIdCase cases[] = {
      {"product uuid lower-cased",
       {{kUuid, "4C4C4544-0042\nX\n"}},
       {{"machine-id", machineId}},
       {},
       false,
       "4c4c4544-0042"},
      {"empty product uuid",
       {{kUuid, "\n"}},
       {{"machine-id", machineId}},
       {},
       false,
       "abcdef01-2345-6789-abcd-ef0123456789"},
      {"unopenable product uuid",
       {},
       {{"machine-id", machineId}},
       {},
       true,
       "abcdef01-2345-6789-abcd-ef0123456789"},
      {"machine-id keeps case",
       {},
       {{"machine-id", "ABCDEF0123456789ABCDEF0123456789\n"}},
       {},
       false,
       "ABCDEF01-2345-6789-ABCD-EF0123456789"},
      {"short machine-id",
       {},
       {{"machine-id", "abcdef0123456789abcdef012345678\n"}},
       {{kBootId, "9F1C-ABCD\n"}},
       false,
       "9f1c-abcd"},
      {"machine-id without line feed",
       {},
       {{"machine-id", "abcdef0123456789abcdef0123456789"}},
       {{kBootId, "b\n"}},
       false,
       "b"},
      {"nothing usable", {}, {{"machine-id", "\n"}}, {{kBootId, ""}}, false, ""},
      {"nothing at all", {}, {}, {}, false, ""},
  };
  for (const HostIdCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New roots for each row, so no file is left over from the row before.
    FixtureRoots roots;
    for (const auto& [file, text] : c.sysFiles) roots.sys.write(file, text);
    for (const auto& [file, text] : c.etcFiles) roots.etc.write(file, text);
    for (const auto& [file, text] : c.procFiles) roots.proc.write(file, text);
    if (c.uuidUnopenable) roots.sys.unopenable(kUuid);
    EXPECT_EQ(ReadHostId(), c.expected);
  }
}

}  // namespace
}  // namespace bv::sys
