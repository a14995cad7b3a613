#pragma once
// Gives freed heap memory back to the system after a crowd of connections
// has gone. glibc keeps the pages of freed blocks resident, so a burst of
// thousands of status requests would otherwise leave the agent tens of MiB
// larger for good. Thread-safe; costs two atomic operations per connection.

#include <cstddef>

namespace bv::api {

// Held by each connection for as long as it is served.
class ConnectionMark {
 public:
  ConnectionMark();
  ~ConnectionMark();
  ConnectionMark(const ConnectionMark&) = delete;
  ConnectionMark& operator=(const ConnectionMark&) = delete;
};

// The rule, apart for testing: after the open connections have fallen to a
// quarter of their peak since the last trim, and that peak was a crowd. Once
// more when the last connection has gone after a crowd.
bool crowdHasGone(std::size_t open, std::size_t peak);

}  // namespace bv::api
