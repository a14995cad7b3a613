#pragma once
// A crowd of half-open connections: each sends the start of a request head
// and then nothing, and is held open by this process for a bounded time.
// What the agent holds meanwhile, how fast a status request is answered
// beside them, and what the agent holds once its head deadline has passed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace bvbench {

struct HalfOpenOptions {
  std::uint16_t port = 0;  // on 127.0.0.1
  int connections = 4000;
  std::string statusTarget = "/stat";
  // How long the crowd is held after it is open; 0: let go at once after
  // the measurements "during".
  std::chrono::milliseconds hold{0};
  pid_t pid = 0;  // the agent
};

struct HalfOpenResult {
  int opened = 0;        // connections that this side got established
  int closedAtOnce = 0;  // of those, closed by the agent within 200 ms
  int fdsDuring = 0, fdsHeld = 0, fdsReleased = 0;  // the agent's descriptors
  std::uint64_t rssDuringKib = 0, rssHeldKib = 0, rssReleasedKib = 0;
  int statusCode = 0;  // of the status request beside the crowd; 0: none
  double statusMs = 0;
  int closedByAgent = 0;  // of the crowd, seen closed by the end of the hold
};

HalfOpenResult holdHalfOpen(const HalfOpenOptions& options);

}  // namespace bvbench
