#pragma once
// Operator output. Every line goes out in a single write(2), so lines of
// concurrent requests never interleave inside one another.
//
// While an OutputThread exists, the caller writes its line itself only when
// the descriptor takes it at once (write_at_once.hpp): standard output may
// be a pipe or a journal stream that stalls, and the event loop must never
// wait on it. A line that cannot go at once waits in a bounded queue for a
// writer thread, and while anything waits there, later lines wait behind
// it: order is kept, across both streams. So in the usual case a request's
// line is out before its answer, and no other thread is woken. Lines that
// find the queue full are dropped and counted; once the queue has drained,
// one line says how many were lost, in the place where they were lost.
// The rest of a line a socket took only part of always waits, never
// dropped; on a terminal every line goes through the queue.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace bv {

// Writes text to standard output with one write (retrying only short
// writes), or queues it as above. Thread-safe.
void writeStdout(std::string_view text);
// Same for standard error.
void writeStderr(std::string_view text);

// A diagnostic line: text plus a line feed, one write to standard output.
void diagnosticLine(std::string_view text);

// The notice written where lines were dropped: "<timestamp> output stalled:
// N lines lost".
std::string lostLinesNotice(std::size_t lost);

// How much may wait for the writer: text bytes plus a fixed cost per line.
inline constexpr std::size_t kOutputQueueBytes = 256 * 1024;

class OutputThread {
 public:
  // The descriptors the two streams go to; tests pass pipes and sockets.
  // What each one is (write_at_once.hpp) is asked here, once.
  explicit OutputThread(int stdoutFd = 1, int stderrFd = 2);
  // Waits up to `drainLimit` for what is queued to be written, then goes
  // back to writing directly, waiting on the descriptors if need be.
  ~OutputThread();
  // Waits up to `limit` until no line waits for the writer, so that the
  // next one is written by its caller again if it can; whether that came.
  // Static, for a caller that ends the process without the object at hand:
  // with no OutputThread, nothing waits.
  static bool waitUntilWritten(std::chrono::milliseconds limit);
  OutputThread(const OutputThread&) = delete;
  OutputThread& operator=(const OutputThread&) = delete;

  static constexpr std::chrono::seconds drainLimit{2};
};

// Access keys are never shown in clear: empty stays empty, anything else "***".
std::string_view maskKey(std::string_view key);

// Local "YYYY/MM/DD HH:MM:SS", the prefix of the agent's log lines.
std::string localTimestamp();

}  // namespace bv
