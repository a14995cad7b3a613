#pragma once
// GET /mtr with route tests on, from the request's parameters to the
// answer's `data`: the count checked, a slot taken, the host resolved and
// judged by the target rule, the route traced. Writes the test's line.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "common/conf.hpp"
#include "json/value.hpp"
#include "nettest/refusal.hpp"
#include "nettest/shared.hpp"

namespace bv::nettest {

inline constexpr std::int32_t kMostRounds = 100;

// `count` must be 1 to 100 (BadRequest), a slot must be free (Busy), the
// host must resolve (BadRequest, Busy) to an address the rule allows
// (NotAllowed). `clientGone` is asked while the trace runs: a client that
// went away ends it (ClientGone).
boost::asio::awaitable<Checked<json::Value>> RunRouteTest(Shared& shared,
                                                          const NetworkTestsConf& conf,
                                                          std::string host, std::int32_t count,
                                                          std::function<bool()> clientGone);

}  // namespace bv::nettest
