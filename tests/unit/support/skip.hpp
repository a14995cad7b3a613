#pragma once
// A test that cannot run here (a program or a privilege is missing) skips,
// unless BRISVANE_NO_SKIP is set: CI sets it, as it installs everything the
// tests need, so that there a skip is a failure rather than a pass unseen.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace bv::testsupport {

inline bool skipsAllowed() {
  const char* noSkip = std::getenv("BRISVANE_NO_SKIP");
  return noSkip == nullptr || std::string_view(noSkip).empty() || std::string_view(noSkip) == "0";
}

}  // namespace bv::testsupport

// Skips the test with `reason`, or fails it where no skip is allowed.
#define BV_SKIP(reason)                                                            \
  do {                                                                             \
    if (::bv::testsupport::skipsAllowed()) GTEST_SKIP() << (reason);               \
    FAIL() << "cannot run here, and BRISVANE_NO_SKIP allows no skip: " << (reason); \
  } while (false)
