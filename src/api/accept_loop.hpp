#pragma once
// The accepting loop: takes waiting connections, close-on-exec from their
// first moment, and hands each one over.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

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
// would drop every connection already open. Failures other than running out
// of descriptors are logged to standard error.
boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                        boost::asio::any_io_executor serving,
                                        ConnectionSink& sink);

}  // namespace bv::api
