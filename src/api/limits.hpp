#pragma once
// How long a connection may take to send a request head or sit idle, and
// how many connections are served at once. These bound what a client that
// never finishes a request can make the agent hold (docs/reliability.md).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bv::api {

struct ConnectionLimits {
  // A request head must be complete this long after the connection was
  // accepted, or after the first byte of a later request arrived.
  std::chrono::milliseconds headDeadline;
  // A keep-alive connection waits this long for its next request; an
  // answer whose reader makes no progress for this long is given up.
  std::chrono::milliseconds idleLimit;
  // Connections accepted beyond this many open ones are closed at once.
  std::size_t maxConnections;
};

// The agent's are fixed (connection_limits.cpp), but for the cap on
// connections, which leaves room under the open-file limit in force for the
// agent's own descriptors; a test build of the agent may read shorter ones
// from its environment. Read after the limit is raised.
ConnectionLimits connectionLimits();

// `cap`, or fewer where the open-file limit leaves less room beside the
// agent's own descriptors: the limit less a reserve of 256, or of half the
// limit where that is smaller; at least 1.
std::size_t connectionCapFor(std::size_t cap, std::uint64_t openFileLimit);

}  // namespace bv::api
