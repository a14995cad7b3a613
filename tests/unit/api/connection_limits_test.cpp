// The cap on connections beside the open-file limit: room is left for the
// agent's own descriptors, however small the limit.

#include "api/limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace bv::api {
namespace {

TEST(ConnectionCap, LeavesRoomUnderTheOpenFileLimit) {
  struct Case {
    std::size_t cap;
    std::uint64_t limit;
    std::size_t expected;
  } cases[] = {
      {4096, 524288, 4096},  // systemd's hard limit, raised to: the cap holds
      {4096, 8192, 4096},    // the unit's LimitNOFILE
      {4096, 4096, 3840},    // 256 kept
      {4096, 1024, 768},
      {4096, 48, 24},        // small limits: half kept
      {20, 48, 20},          // a smaller cap stays
      {4096, 1, 1},          // never none
      {4096, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectionCapFor(c.cap, c.limit), c.expected) << c.cap << " under " << c.limit;
  }
}

}  // namespace
}  // namespace bv::api
