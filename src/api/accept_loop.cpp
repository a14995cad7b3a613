#include "api/accept_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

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

enum class Next { kAccept, kAccepted, kPause };

// Takes one connection, or waits until one is there. On kPause, `failure`
// says why.
asio::awaitable<Next> acceptOne(tcp::acceptor& acceptor, const tcp& protocol,
                                const asio::any_io_executor& serving, ConnectionSink& sink,
                                error_code& failure) {
  tcp::socket socket(serving);
  auto error = acceptCloseOnExec(acceptor, protocol, socket);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    co_return Next::kAccept;
  }
  if (isRetriedAtOnce(error)) co_return Next::kAccept;
  // Out of descriptors (or a transient failure): wait instead of spinning.
  if (error) {
    failure = error;
    co_return Next::kPause;
  }
  if (!sink.admit()) {
    // Past the cap: closed at once; the connections already open go on.
    socket.close(error);
    co_return Next::kAccept;
  }
  socket.set_option(tcp::no_delay(true), error);
  sink.push(std::move(socket));
  co_return Next::kAccepted;
}

// Never throws: it runs where a failure has just been caught, and the
// allocations it makes may fail in turn.
void writeLines(const std::vector<std::string>& lines) noexcept {
  try {
    for (const std::string& line : lines) writeStderr(localTimestamp() + " " + line + "\n");
  } catch (...) {
  }
}

void logPause(PauseLog& log, const std::function<std::string()>& reason) noexcept {
  try {
    writeLines(log.failed(reason(), PauseLog::Clock::now()));
  } catch (...) {
  }
}

void logAccepted(PauseLog& log) noexcept {
  try {
    writeLines(log.accepted());
  } catch (...) {
  }
}

}  // namespace

std::vector<std::string> PauseLog::failed(const std::string& reason, Clock::time_point now) {
  std::vector<std::string> lines;
  if (reason == last_ && now - lastLine_ < kPauseLogInterval) {
    ++repeats_;
    return lines;
  }
  if (reason != last_ && repeats_ > 0) lines.push_back(line(last_));
  lines.push_back(line(reason));
  last_ = reason;
  lastLine_ = now;
  return lines;
}

std::vector<std::string> PauseLog::accepted() {
  if (repeats_ == 0) return {};
  return {line(last_)};
}

std::string PauseLog::line(const std::string& reason) {
  std::string text = "accepting a connection failed: " + reason;
  if (repeats_ > 0) {
    text += " (repeated " + std::to_string(repeats_) + (repeats_ == 1 ? " time" : " times") +
            " since its last line)";
  }
  repeats_ = 0;
  return text;
}

[[noreturn]] void acceptingEnded(std::exception_ptr failure) {
  const std::string reason = failure ? whatOf(failure).value_or("unknown failure") : "it returned";
  writeStderr(localTimestamp() + " accepting ended: " + reason + "\n");
  // The line waits behind those queued before it: out before the exit,
  // unless the output has stalled for longer than this.
  OutputThread::waitUntilWritten(OutputThread::drainLimit);
  std::_Exit(1);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, asio::any_io_executor serving,
                                 ConnectionSink& sink) {
  asio::steady_timer backoff(acceptor.get_executor());
  const tcp protocol = acceptor.local_endpoint().protocol();
  PauseLog pauses;
  for (;;) {
    Next next;
    try {
      error_code failure;
      next = co_await acceptOne(acceptor, protocol, serving, sink, failure);
      if (next == Next::kPause) logPause(pauses, [&] { return errnoText(failure.value()); });
      if (next == Next::kAccepted) logAccepted(pauses);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      logPause(pauses, [&] { return whatOf(failure).value_or("unknown failure"); });
      next = Next::kPause;  // what failed may need a moment (memory) to come back
    }
    if (next == Next::kPause) {
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kTuple);
    }
  }
}

}  // namespace bv::api
