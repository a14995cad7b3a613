/*
 * Takes the readings on the blocking pool, then formats them as text once the await resumes.
 */
#include "metrics/get_metrics.hpp"

#include <optional>

#include "metrics/exposition.hpp"
#include "metrics/readings.hpp"
#include "stat/on_pool.hpp"

namespace bv::metrics {

boost::asio::awaitable<std::string> GetMetrics(boost::asio::thread_pool& blocking,
                                               const MountPointFilter& excluded) {
  std::optional<MetricReadings> readings;
  // Capturing by reference works because the coroutine frame keeps the locals alive while it is
  // suspended at the await.
  auto readThem = [&] { readings.emplace(ReadMetricReadings(excluded)); };
  co_await stat::onPool(blocking, readThem);
  std::string text = writeExposition(*readings);
  readings.reset();  // what the pool allocated goes back at once
  co_return text;
}

}  // namespace bv::metrics
