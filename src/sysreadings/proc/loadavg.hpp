#pragma once
// The load averages from "loadavg" under the process root: the run queue
// (runnable and uninterruptible tasks) averaged over 1, 5 and 15 minutes.

#include <string_view>

#include "common/result.hpp"

namespace bv::sys {

struct LoadAverage {
  double one = 0, five = 0, fifteen = 0;
};

// The first three fields of the text's first line. Fails with
// `malformed loadavg: "<line>"` when there are fewer, or with the number
// parser's error for a field that is not a decimal number.
Result<LoadAverage> parseLoadAverage(std::string_view text);

// Also fails with the open error ("open <path>: <reason>").
Result<LoadAverage> ReadLoadAverage();

}  // namespace bv::sys
