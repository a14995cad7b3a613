// When the heap is trimmed after a crowd of connections, and that a client
// opening and closing crowds at will gets at most one trim per interval.

#include "api/connection_crowd.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace bv::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ConnectionCrowd, TrimsWhenACrowdHasFallenToAQuarter) {
  struct Case {
    std::size_t open, peak;
    bool gone;
  };
  const Case cases[] = {
      {0, 63, false}, {15, 63, false},  // never a crowd
      {17, 64, false}, {16, 64, true}, {0, 64, true},
      {251, 1000, false}, {250, 1000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crowdHasGone(c.open, c.peak), c.gone) << c.open << " of " << c.peak;
  }
}

// 64 connections come and go, as a client can make them at will.
void crowd() {
  std::vector<std::unique_ptr<ConnectionMark>> marks;
  for (int i = 0; i < 64; ++i) marks.push_back(std::make_unique<ConnectionMark>());
  marks.clear();
}

bool waitForTrims(const HeapTrimmer& trimmer, std::size_t count) {
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (trimmer.trims() >= count) return true;
  }
  return false;
}

TEST(HeapTrimmer, CrowdsAtWillGetOneTrimPerIntervalAndTheLastIsStillMade) {
  HeapTrimmer trimmer;
  const auto started = Clock::now();
  std::size_t crowds = 0;
  while (Clock::now() - started < 4 * HeapTrimmer::kInterval) {
    crowd();
    ++crowds;
  }
  const auto took = Clock::now() - started;
  ASSERT_GT(crowds, 50u);  // two trims asked for each
  ASSERT_TRUE(waitForTrims(trimmer, 1));
  EXPECT_LE(trimmer.trims(), static_cast<std::size_t>(took / HeapTrimmer::kInterval) + 2);

  // A crowd within the interval after a trim is not forgotten: its trim
  // comes when the interval is over.
  std::this_thread::sleep_for(2 * HeapTrimmer::kInterval);
  const std::size_t before = trimmer.trims();
  crowd();
  ASSERT_TRUE(waitForTrims(trimmer, before + 1));
  crowd();
  EXPECT_TRUE(waitForTrims(trimmer, before + 2));
}

}  // namespace
}  // namespace bv::api
