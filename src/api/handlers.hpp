#pragma once
// The route handlers and the answer writer they share.

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/context.hpp"
#include "json/value.hpp"
#include "nettest/refusal.hpp"

namespace bv::api {

// Writes the envelope {"data":...,"success":...} with the given status and
// "application/json; charset=utf-8" unless a content type is already set.
// A value the JSON writer refuses throws json::UnsupportedValue, for the
// recovery stage to answer.
void resp(Context& context, int status, bool success, json::Value data);

// A network test's answer: 200 with its data, or its refusal's status
// (400 bad parameters, 403 target not allowed, 429 too many at once, 500
// the agent failed; for a test against a server of the target's: 422 it
// could not be reached, 409 it is busy, 502 it failed) with `success`
// false and the message.
void answerTest(Context& context, nettest::Checked<json::Value> outcome);

// Right key: runs the rest of the chain; wrong key: 500 and abort.
boost::asio::awaitable<void> checkKey(Context& context);
// The single handler of /stat: checks the key itself, then calls Stat.
boost::asio::awaitable<void> statWithKeyCheck(Context& context);

// The single handler of /metrics: checks the key (header, query or bearer
// token), writing its line only when the key is wrong, then calls Metrics.
boost::asio::awaitable<void> metricsWithKeyCheck(Context& context);

boost::asio::awaitable<void> Stat(Context& context);
// 200 with the Prometheus text of this moment; compressible.
boost::asio::awaitable<void> Metrics(Context& context);
// The placeholder while `network_tests.mtr` is off; with it on, the route
// trace (nettest/route/route_run.hpp), answered by answerTest.
boost::asio::awaitable<void> MTR(Context& context);

// The key decision alone: header key, or failing that query key, equal to
// the configured key. Compares in time independent of the keys' content.
bool keyMatches(std::string_view headerKey, std::string_view queryKey,
                std::string_view configuredKey);

// The token of an "Authorization: Bearer <token>" header (scheme without
// regard to case); nullopt for no header or another scheme.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// Lenient decimal reading of the placeholders' numeric parameters: anything
// malformed reads as 0; long texts clamp to the 32-bit range.
std::int32_t readDecimalInt32(std::string_view text);

}  // namespace bv::api
