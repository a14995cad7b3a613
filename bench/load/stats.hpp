#pragma once
// Order statistics over latencies.

#include <vector>

namespace bvbench {

// Nearest-rank percentile (0 < p <= 100) of the values; 0 when there are none.
double percentile(std::vector<double> values, double p);

}  // namespace bvbench
