#pragma once
// The HTTP server: routes, startup lines, listening and serving.

#include "common/conf.hpp"

namespace bv::api {

// Prints the two startup lines, then listens on all local addresses at the
// configured port and serves until the process ends. Returns only when
// listening fails, after one line with the reason on standard error; the
// result is then the process's exit status: 2 for a port outside 0..65535
// or, with `tls` set, a certificate pair that does not load (the line names
// the file and the reason), 1 when listening fails otherwise (taken, not
// permitted). With `tls` set the port speaks TLS only.
int API(const CONF& conf);

}  // namespace bv::api
