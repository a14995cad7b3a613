// The agent's connection limits. Alone in its file so that the black-box
// tests can link a copy of the agent with this file built with
// BRISVANE_LIMITS_FROM_ENV, whose limits come from the environment and so
// can be seconds long. The api library, and so the installed agent, is
// built without it and reads no such variable.

#include "api/limits.hpp"

#ifdef BRISVANE_LIMITS_FROM_ENV
#include <cstdlib>
#include <string>
#endif

namespace bv::api {
namespace {

using std::chrono::seconds;

// What mainstream servers give a client to send its head; a poller on a
// slow link needs well under a second.
constexpr auto kHeadDeadline = seconds(30);
// Pollers ask every few seconds up to every minute or so; two minutes keeps
// their connection between requests, an abandoned one goes soon after.
constexpr auto kIdleLimit = seconds(120);
// Twice the largest crowd the agent is measured to serve at once (2000
// status requests): at about 37 KiB per connection at worst (a head at its
// size limit) that is at most 150 MiB; with TLS, its state and buffers
// included, about 120 KiB and 480 MiB (docs/reliability.md).
constexpr std::size_t kMaxConnections = 4096;

#ifdef BRISVANE_LIMITS_FROM_ENV
template <class Value>
void fromEnvironment(const char* name, Value& value) {
  const char* text = std::getenv(name);
  if (text != nullptr && *text != '\0') value = Value(std::stoull(text));
}
#endif

}  // namespace

ConnectionLimits connectionLimits() {
  ConnectionLimits limits{kHeadDeadline, kIdleLimit, kMaxConnections};
#ifdef BRISVANE_LIMITS_FROM_ENV
  fromEnvironment("BRISVANE_TEST_HEAD_DEADLINE_MS", limits.headDeadline);
  fromEnvironment("BRISVANE_TEST_IDLE_LIMIT_MS", limits.idleLimit);
  fromEnvironment("BRISVANE_TEST_MAX_CONNECTIONS", limits.maxConnections);
#endif
  return limits;
}

}  // namespace bv::api
