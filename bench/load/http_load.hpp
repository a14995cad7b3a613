#pragma once
// A bounded load on one loopback HTTP server from one epoll thread.
//
// Closed loop: `connections` keep-alive connections each send a request,
// wait for the answer and send the next, until `duration` has passed; the
// answers still in flight are then awaited (at most `timeout`).
// Burst: every connection is opened first, then each sends exactly one
// request at once; all are awaited (at most `timeout`).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bvbench {

struct LoadOptions {
  std::string address = "127.0.0.1";  // IPv4 loopback only
  std::uint16_t port = 0;
  std::string target = "/";
  std::vector<std::string> headers;  // extra request header lines, "Name: value"
  int connections = 1;
  bool burst = false;
  // Closed loop only: the connections start evenly spread over this time,
  // as independent pollers would, instead of all at once and in step.
  std::chrono::milliseconds spread{0};
  std::chrono::milliseconds duration{10'000};
  std::chrono::milliseconds timeout{10'000};
};

struct LoadResult {
  std::vector<double> latenciesMs;  // answered with status 200
  std::uint64_t failedStatus = 0;   // answered with another status
  std::uint64_t failedConnect = 0;
  std::uint64_t failedTransfer = 0;  // reset, closed early, malformed answer
  std::uint64_t timedOut = 0;        // still unanswered at the end
  std::uint64_t answerBytes = 0;     // of every answer, head and body as sent
  double elapsedSeconds = 0;

  std::uint64_t errors() const { return failedStatus + failedConnect + failedTransfer + timedOut; }
};

LoadResult runLoad(const LoadOptions& options);

// Raises the open-file soft limit to the hard limit (a burst needs thousands).
void raiseFileLimit();

}  // namespace bvbench
