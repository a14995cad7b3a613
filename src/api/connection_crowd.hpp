#pragma once
// Gives freed heap memory back to the system after a crowd of connections
// has gone. glibc keeps the pages of freed blocks resident, so a burst of
// thousands of status requests would otherwise leave the agent tens of MiB
// larger for good. Thread-safe; costs two atomic operations per connection.

#include <chrono>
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

// While one exists, the trims run on its thread, at most one per interval;
// asked for meanwhile, they are made once, when the interval is over. A
// trim walks every heap arena under that arena's lock: on the event loop,
// and as often as any client opening and closing 64 connections liked, it
// stalled the loop. Without one (tests) a trim is made where it is asked.
class HeapTrimmer {
 public:
  static constexpr std::chrono::milliseconds kInterval{250};
  HeapTrimmer();
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;
  // Trims made so far by this trimmer.
  std::size_t trims() const;

  struct State;

 private:
  State* state_;
};

}  // namespace bv::api
