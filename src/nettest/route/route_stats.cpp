/*
 * Keeps running figures per hop, so that single reply times need not be stored, and turns them
 * into the report's JSON. addReply updates the figures, lossPercent and stdevMs derive theirs when
 * asked, and routeJson writes as many hops as shownHops allows.
 */
#include "nettest/route/route_stats.hpp"

#include <algorithm>
#include <cmath>

namespace bv::nettest {

void HopStats::addReply(double ms, const std::string& from) {
  if (address_.empty()) address_ = from;
  ++received_;
  lastMs_ = ms;
  // The zero it starts at is no measurement, so the first reply replaces it.
  bestMs_ = received_ == 1 ? ms : std::min(bestMs_, ms);
  worstMs_ = received_ == 1 ? ms : std::max(worstMs_, ms);
  const double before = meanMs_;
  meanMs_ += (ms - before) / static_cast<double>(received_);
  // One factor uses the mean before this reply, the other the mean after. For 10 and then 14 ms
  // the mean goes from 10 to 12, squares_ from 0 to 4 × 2 = 8, and stdevMs gives √(8 / 1), about
  // 2.83.
  squares_ += (ms - before) * (ms - meanMs_);
}

double HopStats::lossPercent() const {
  if (sent_ == 0) return 0;
  const std::uint64_t lost = sent_ > received_ ? sent_ - received_ : 0;
  return static_cast<double>(lost) / static_cast<double>(sent_) * 100;
}

double HopStats::stdevMs() const {
  if (received_ < 2) return 0;
  return std::sqrt(squares_ / static_cast<double>(received_ - 1));
}

int RouteStats::shownHops() const {
  if (endHop) return *endHop;
  int shown = 0;
  for (size_t i = 0; i < hops.size(); ++i) {
    // Index i is hop i + 1, and one more is shown: a last answer at index 4 gives 6.
    if (!hops[i].address().empty()) shown = static_cast<int>(i) + 2;
  }
  return std::min(shown, static_cast<int>(hops.size()));
}

namespace {

double microseconds(double ms) { return std::round(ms * 1000) / 1000; }

json::Value hopJson(int hop, const HopStats& stats) {
  json::Object object;
  object["hop"] = hop;
  object["address"] = stats.address();
  object["sent"] = stats.sent();
  object["received"] = stats.received();
  object["lossPercent"] = stats.lossPercent();
  object["lastMs"] = microseconds(stats.lastMs());
  object["avgMs"] = microseconds(stats.avgMs());
  object["bestMs"] = microseconds(stats.bestMs());
  object["worstMs"] = microseconds(stats.worstMs());
  object["stdevMs"] = microseconds(stats.stdevMs());
  return object;
}

}  // namespace

json::Value routeJson(const std::string& host, std::int32_t count, const std::string& address,
                      const RouteStats& stats) {
  json::Array hops;
  const int shown = stats.shownHops();
  for (int hop = 1; hop <= shown; ++hop) hops.push_back(hopJson(hop, stats.hops[static_cast<size_t>(hop - 1)]));
  json::Object data;
  data["host"] = host;
  data["count"] = count;
  data["address"] = address;
  data["hops"] = std::move(hops);
  return data;
}

}  // namespace bv::nettest
