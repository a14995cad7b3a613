#pragma once
// Operator output. Every line goes out in a single write(2), so lines of
// concurrent requests never interleave inside one another.
//
// While an OutputThread exists, lines are handed to a writer thread through
// a bounded queue instead of being written by the caller: standard output
// may be a pipe or a journal stream that stalls, and the event loop must
// never wait on it. Lines that find the queue full are dropped and counted;
// once there is room again (or the queue has drained) one line says how
// many were lost, in the place where they were lost. Order is kept, across
// both streams.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace bv {

// Writes text to standard output with one write (retrying only short writes).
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
  // The descriptors the two streams go to; tests pass pipes.
  explicit OutputThread(int stdoutFd = 1, int stderrFd = 2);
  // Waits up to `drainLimit` for what is queued to be written, then goes
  // back to writing directly.
  ~OutputThread();
  OutputThread(const OutputThread&) = delete;
  OutputThread& operator=(const OutputThread&) = delete;

  static constexpr std::chrono::seconds drainLimit{2};
};

// Access keys are never shown in clear: empty stays empty, anything else "***".
std::string_view maskKey(std::string_view key);

// Local "YYYY/MM/DD HH:MM:SS", the prefix of the agent's log lines.
std::string localTimestamp();

}  // namespace bv
