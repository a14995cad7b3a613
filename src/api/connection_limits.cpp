// The agent's connection limits. Alone in its file so that the black-box
// tests can link a copy of the agent with this file built with
// BRISVANE_LIMITS_FROM_ENV, whose limits come from the environment and so
// can be seconds long. The api library, and so the installed agent, is
// built without it and reads no such variable.

#include "api/limits.hpp"

#include <sys/resource.h>

#include <algorithm>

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
// Descriptors kept for the agent's own work beside its connections: its
// own at start (about a dozen), a reading's files, a statfs helper's socket
// for each of the 64 that may hang and the idle ones, the pipes of df and
// lsb_release, the TLS files. Where the limit is small, half of it.
constexpr std::size_t kDescriptorReserve = 256;

#ifdef BRISVANE_LIMITS_FROM_ENV
template <class Value>
void fromEnvironment(const char* name, Value& value) {
  const char* text = std::getenv(name);
  if (text != nullptr && *text != '\0') value = Value(std::stoull(text));
}
#endif

}  // namespace

std::size_t connectionCapFor(std::size_t cap, std::uint64_t openFileLimit) {
  const std::uint64_t reserve = std::min<std::uint64_t>(kDescriptorReserve, openFileLimit / 2);
  const std::uint64_t room = std::max<std::uint64_t>(openFileLimit - reserve, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(cap, room));
}

ConnectionLimits connectionLimits() {
  ConnectionLimits limits{kHeadDeadline, kIdleLimit, kMaxConnections};
#ifdef BRISVANE_LIMITS_FROM_ENV
  fromEnvironment("BRISVANE_TEST_HEAD_DEADLINE_MS", limits.headDeadline);
  fromEnvironment("BRISVANE_TEST_IDLE_LIMIT_MS", limits.idleLimit);
  fromEnvironment("BRISVANE_TEST_MAX_CONNECTIONS", limits.maxConnections);
#endif
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    limits.maxConnections = connectionCapFor(limits.maxConnections, files.rlim_cur);
  }
  return limits;
}

}  // namespace bv::api
