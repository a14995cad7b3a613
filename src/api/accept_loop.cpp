#include "api/accept_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>

#include "common/errors.hpp"
#include "common/output.hpp"

namespace bv::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
const auto kTuple = asio::as_tuple(asio::use_awaitable);

// Takes one waiting connection, close-on-exec from its first moment: Asio's
// own accept doesn't ask for that, and a child started meanwhile would
// inherit the client's socket.
error_code acceptCloseOnExec(tcp::acceptor& acceptor, const tcp& protocol, tcp::socket& socket) {
  int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return error_code(errno, boost::system::system_category());
  error_code error;
  socket.assign(protocol, fd, error);
  if (error) ::close(fd);
  return error;
}

bool isRetriedAtOnce(const error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::interrupted ||
         error == boost::system::errc::protocol_error;
}

enum class Next { kAccept, kPause };

// Takes one connection, or waits until one is there.
asio::awaitable<Next> acceptOne(tcp::acceptor& acceptor, const tcp& protocol,
                                const asio::any_io_executor& serving, ConnectionSink& sink) {
  tcp::socket socket(serving);
  auto error = acceptCloseOnExec(acceptor, protocol, socket);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    co_return Next::kAccept;
  }
  if (isRetriedAtOnce(error)) co_return Next::kAccept;
  // Out of descriptors (or a transient failure): wait instead of spinning.
  if (error) co_return Next::kPause;
  if (!sink.admit()) {
    // Past the cap: closed at once; the connections already open go on.
    socket.close(error);
    co_return Next::kAccept;
  }
  socket.set_option(tcp::no_delay(true), error);
  sink.push(std::move(socket));
  co_return Next::kAccept;
}

// Never throws: it runs where a failure has just been caught, and the
// allocations it makes may fail in turn.
void logAcceptFailure(std::exception_ptr failure) noexcept {
  try {
    writeStderr(localTimestamp() + " accepting a connection failed: " +
                whatOf(failure).value_or("unknown failure") + "\n");
  } catch (...) {
  }
}

}  // namespace

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, asio::any_io_executor serving,
                                 ConnectionSink& sink) {
  asio::steady_timer backoff(acceptor.get_executor());
  const tcp protocol = acceptor.local_endpoint().protocol();
  for (;;) {
    Next next;
    try {
      next = co_await acceptOne(acceptor, protocol, serving, sink);
    } catch (...) {
      logAcceptFailure(std::current_exception());
      next = Next::kPause;  // what failed may need a moment (memory) to come back
    }
    if (next == Next::kPause) {
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kTuple);
    }
  }
}

}  // namespace bv::api
