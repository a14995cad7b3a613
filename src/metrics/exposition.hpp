#pragma once
// The /metrics text: the readings as Prometheus families, raw counters
// without a sampling window (rates are PromQL's business). Pure: the same
// readings give the same text.

#include <string>

#include "metrics/readings.hpp"

namespace bv::metrics {

// The agent's version as its version line gives it.
inline constexpr std::string_view kAgentVersion = "1.0";

std::string writeExposition(const MetricReadings& readings);

}  // namespace bv::metrics
