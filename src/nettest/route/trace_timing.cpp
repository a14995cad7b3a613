// The route trace's timing. Alone in its file so that the black-box tests
// can link a copy of the agent with this file built with
// BRISVANE_LIMITS_FROM_ENV, whose rounds can then be a tenth of a second
// apart and a test of a hundred rounds short. The agent itself reads no
// such variable.

#include "nettest/route/route_trace.hpp"

#ifdef BRISVANE_LIMITS_FROM_ENV
#include <cstdlib>
#include <string>
#endif

namespace bv::nettest {

TraceTiming traceTiming() {
  TraceTiming timing{std::chrono::seconds(1), std::chrono::seconds(3)};
#ifdef BRISVANE_LIMITS_FROM_ENV
  for (auto [name, value] : {std::pair{"BRISVANE_TEST_TRACE_INTERVAL_MS", &timing.interval},
                             std::pair{"BRISVANE_TEST_PROBE_TIMEOUT_MS", &timing.probeTimeout}}) {
    const char* text = std::getenv(name);
    if (text != nullptr && *text != '\0') *value = std::chrono::milliseconds(std::stoll(text));
  }
#endif
  return timing;
}

}  // namespace bv::nettest
