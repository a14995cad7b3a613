#pragma once
// The HTTP server: routes, startup lines, listening and serving.

#include "common/conf.hpp"

namespace bv::api {

// Prints the two startup lines, then listens on all local addresses at the
// configured port and serves until the process ends. Returns only when
// listening fails, after one line with the reason on standard error; the
// result is then the process's exit status (1).
int API(const CONF& conf);

}  // namespace bv::api
