#pragma once
// The figures of a route trace, per hop, as `mtr --report` shows them: what
// was sent and received, the loss, and the last, mean, best, worst and
// standard deviation of the round-trip times. Pure; no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace bv::nettest {

class HopStats {
 public:
  void countSent() { ++sent_; }
  // A reply after `ms` milliseconds from `from` (empty when unknown); the
  // hop keeps the first address that answered.
  void addReply(double ms, const std::string& from);

  const std::string& address() const { return address_; }  // empty: never answered
  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }
  double lossPercent() const;  // (sent - received) ÷ sent × 100; 0 before any was sent
  double lastMs() const { return lastMs_; }
  double avgMs() const { return meanMs_; }
  double bestMs() const { return bestMs_; }
  double worstMs() const { return worstMs_; }
  double stdevMs() const;  // sample standard deviation, as mtr's; 0 below two replies

 private:
  std::string address_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  double lastMs_ = 0;
  double meanMs_ = 0;
  double squares_ = 0;  // sum of squared differences from the mean (Welford)
  double bestMs_ = 0;
  double worstMs_ = 0;
};

// The hops of one trace, TTL 1 at index 0.
struct RouteStats {
  std::vector<HopStats> hops;
  // The hop where the path ended: the target answered there, or a router
  // said the target is unreachable. Unset while neither happened.
  std::optional<int> endHop;

  explicit RouteStats(int maxHops) : hops(static_cast<size_t>(maxHops)) {}

  // How many hops the report shows, as mtr: up to the end hop when there is
  // one; else up to one past the last hop that answered (the path goes on
  // somewhere unseen), and none when nothing answered.
  int shownHops() const;
};

// `data` of a finished trace: {address, count, host, hops: [{address,
// avgMs, bestMs, hop, lastMs, lossPercent, received, sent, stdevMs,
// worstMs}]}, times rounded to the microsecond.
json::Value routeJson(const std::string& host, std::int32_t count, const std::string& address,
                      const RouteStats& stats);

}  // namespace bv::nettest
