#pragma once
// The accepting loop: takes waiting connections, close-on-exec from their
// first moment, and hands each one over.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace bv::api {

// Where accepted connections go. Called on the accepting thread; either
// call may throw (an allocation while queueing).
class ConnectionSink {
 public:
  virtual ~ConnectionSink() = default;
  // False past the connection cap: the connection is closed at once.
  virtual bool admit() = 0;
  virtual void push(boost::asio::ip::tcp::socket socket) = 0;
};

// Accepts on `acceptor`, which must be non-blocking, for as long as it
// runs, each socket bound to `serving`. A failure while taking or handing
// over one connection (out of descriptors, an exception thrown by the sink)
// costs that connection and a short pause, never the loop: a process that
// runs on without accepting would be the worst outcome, and one that ended
// would drop every connection already open. Every failure that pauses it
// is logged to standard error: the first at once, then, while failures go
// on, at most one line per kPauseLogInterval saying how many came between.
boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                        boost::asio::any_io_executor serving,
                                        ConnectionSink& sink);

inline constexpr std::chrono::seconds kPauseLogInterval{10};

// What the loop logs for its pauses, without the timestamp: "accepting a
// connection failed: <reason>", and for a reason that repeats within the
// interval nothing, until a line says "<reason> (repeated N times since its
// last line)": when the interval has passed, when another reason comes
// (before that one's line), or when accepting works again.
class PauseLog {
 public:
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> failed(const std::string& reason, Clock::time_point now);
  std::vector<std::string> accepted();

 private:
  std::string line(const std::string& reason);

  std::string last_;
  Clock::time_point lastLine_{};
  std::size_t repeats_ = 0;  // of last_, since its line
};

// For the end of acceptLoop all the same (its completion handler): a
// process that no longer accepts must not run on. Writes "<timestamp>
// accepting ended: <reason>" to standard error, through the writer like
// any other line, waits up to OutputThread::drainLimit for it to be out,
// and ends the process with status 1 (the service manager starts it again).
[[noreturn]] void acceptingEnded(std::exception_ptr failure);

}  // namespace bv::api
