/*
 * Finds a percentile by selecting one rank instead of sorting everything: four values at p 50 give
 * rank 2, index 1, the second smallest.
 */
#include "load/stats.hpp"

#include <algorithm>
#include <cmath>

namespace bvbench {

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  size_t index = std::clamp<size_t>(rank, 1, values.size()) - 1;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
  return values[index];
}

}  // namespace bvbench
