/*
 * Compiles mount point patterns into filters and asks each filter about paths. A compile that
 * succeeds yields the filter, and one that fails yields an error whose message says why.
 */
#include "metrics/mount_filter.hpp"

#include <gtest/gtest.h>

namespace bv::metrics {
namespace {

TEST(MountPointFilter, FindsThePatternAnywhereAsTheNodeExporterDoes) {
  struct Case {
    const char* pattern;
    const char* mountPoint;
    bool excluded;
  };
  // A search for an empty pattern would succeed in every path, so the first two rows pin it down
  // as excluding nothing.
  const Case cases[] = {
      {"", "/", false},
      {"", "/anything", false},
      {"^/mnt/", "/mnt/a", true},
      {"^/mnt/", "/srv/mnt/a", false},
      {"backup", "/srv/backup-2", true},  // unanchored: found anywhere
      {"^/srv$", "/srv", true},
      {"^/srv$", "/srv/x", false},
      {"^/(a|b)($|/)", "/b/c", true},
      {"^/(a|b)($|/)", "/bc", false},
      {"\\d{4}$", "/backups/2024", true},
      {"^/x.y$", "/x\ny", false},  // "." is not a line feed
      {"^/my disk$", "/my disk", true},
  };
  for (const auto& c : cases) {
    auto filter = MountPointFilter::compile(c.pattern);
    ASSERT_TRUE(filter.ok()) << c.pattern << ": " << filter.error().message;
    EXPECT_EQ(filter->excludes(c.mountPoint), c.excluded) << c.pattern << " on " << c.mountPoint;
  }
}

TEST(MountPointFilter, ABadPatternIsRefusedWithTheReason) {
  // An unclosed group, an unclosed class, a repeat of nothing, a reversed range and a named group:
  // each must fail at compile, not at the first match.
  for (const char* pattern : {"^/(dev|proc", "[a-", "*x", "a{2,1}", "(?<name>x)"}) {
    auto filter = MountPointFilter::compile(pattern);
    ASSERT_FALSE(filter.ok()) << pattern;
    EXPECT_FALSE(filter.error().message.empty()) << pattern;
  }
}

TEST(MountPointFilter, ADefaultFilterLeavesNothingOut) {
  EXPECT_FALSE(MountPointFilter{}.excludes("/dev"));
}

}  // namespace
}  // namespace bv::metrics
