/*
 * Gives each socket operation a deadline and turns its outcome into a Status or Result instead of
 * an exception. The connecting, writing and reading functions all pass their Asio operation
 * through within, which races it against a timer, and describe words the errors. readState and
 * readJson are built on readWithin, one call for each piece of a message. The limit therefore
 * applies to each piece, so a message read in two pieces may take up to twice as long.
 */
#include "nettest/iperf3/wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <tuple>

#include "common/errors.hpp"
#include "nettest/iperf3/protocol.hpp"

namespace bv::nettest::iperf3 {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::experimental::awaitable_operators::operator||;
using boost::system::error_code;

// Errors come back as the tuple's first element rather than being thrown. In within, a failed
// operation therefore ends the race at once instead of leaving it to the timer.
const auto kTuple = asio::as_tuple(asio::use_awaitable);

// What `operation` (an awaitable of a tuple that begins with the error)
// completes with, unless `limit` passes first: then timed_out, and the
// operation is cancelled.
template <class Tuple>
awaitable<Tuple> within(Millis limit, awaitable<Tuple> operation) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The operator cancels the loser and waits for it to finish before returning, so the operation
  // no longer uses the caller's buffer or socket once within completes.
  auto first = co_await (std::move(operation) || timer.async_wait(kTuple));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  // The other elements stay zero: bytes moved before the deadline are not reported, so after a
  // timeout the position in the stream is unknown.
  Tuple timedOut{};
  std::get<0>(timedOut) = asio::error::timed_out;
  co_return timedOut;
}

std::string describe(const error_code& error, Millis limit) {
  // timed_out belongs to the system category as well, so it has to be tested before the errno
  // branch to be worded with the limit.
  if (error == asio::error::timed_out) return "no answer within " + secondsText(limit);
  if (error == asio::error::eof) return "closed the connection";
  if (error.category() == boost::system::system_category()) return errnoText(error.value());
  return error.message();
}

Status failed(const error_code& error, Millis limit) {
  if (!error) return okStatus();
  return Error{describe(error, limit)};
}

// Read as signed, so FF FF FF FF prints as -1 and not as 4294967295.
std::int32_t bigEndian32(const unsigned char (&bytes)[4]) {
  return static_cast<std::int32_t>(readLength(bytes));
}

}  // namespace

std::string secondsText(Millis limit) {
  char text[32];
  // %g drops trailing zeros, so 1500 ms reads "1.5 s", and its six significant digits keep the
  // text well within the buffer.
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000);
  return text;
}

awaitable<Status> connectWithin(tcp::socket& socket, const tcp::endpoint& server, Millis limit) {
  // The flag is set as the descriptor is created; setting it afterwards would leave a moment in
  // which a helper program started by another thread could inherit it.
  const int fd = ::socket(server.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return Error{"socket: " + errnoText(errno)};
  error_code error;
  // On success the Asio socket owns the descriptor and will close it. On failure it is still ours,
  // hence the close below. A socket that is already open is refused here.
  socket.assign(server.protocol(), fd, error);
  if (error) {
    ::close(fd);
    co_return Error{"socket: " + describe(error, limit)};
  }
  auto [connected] = co_await within(limit, socket.async_connect(server, kTuple));
  co_return failed(connected, limit);
}

awaitable<Status> writeWithin(tcp::socket& socket, std::string_view bytes, Millis limit) {
  auto [error, written] =
      co_await within(limit, asio::async_write(socket, asio::buffer(bytes), kTuple));
  co_return failed(error, limit);
}

awaitable<Status> readWithin(tcp::socket& socket, void* into, std::size_t size, Millis limit) {
  // Completes only when all `size` bytes are in; a stream that ends earlier is an error, "closed
  // the connection".
  auto [error, read] =
      co_await within(limit, asio::async_read(socket, asio::buffer(into, size), kTuple));
  co_return failed(error, limit);
}

awaitable<Result<std::size_t>> readSomeWithin(tcp::socket& socket, asio::mutable_buffer into,
                                              Millis limit) {
  auto [error, read] = co_await within(limit, socket.async_read_some(into, kTuple));
  // The end of the stream is a normal result here, unlike in readWithin, so callers must test for
  // 0 or they would read again without end.
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return Error{describe(error, limit)};
  co_return read;
}

awaitable<Result<std::int8_t>> readState(tcp::socket& socket, Millis limit) {
  char state = 0;
  if (Status read = co_await readWithin(socket, &state, 1, limit); !read) co_return read.error();
  if (static_cast<State>(state) != State::serverError) co_return static_cast<std::int8_t>(state);
  // The server's own error number, then the system's errno it saw.
  unsigned char numbers[2][4];
  // Both numbers arrive in one read of 8 bytes. If they do not come, the server's error is still
  // what gets reported, not the failed read.
  if (Status read = co_await readWithin(socket, numbers, sizeof numbers, limit); !read) {
    co_return Error{"reported an error"};
  }
  co_return Error{"reported error " + std::to_string(bigEndian32(numbers[0])) +
                  " (errno " + std::to_string(bigEndian32(numbers[1])) + ")"};
}

awaitable<Result<std::string>> readJson(tcp::socket& socket, Millis limit) {
  unsigned char prefix[4];
  if (Status read = co_await readWithin(socket, prefix, sizeof prefix, limit); !read) {
    co_return read.error();
  }
  const std::uint32_t size = readLength(prefix);
  // Checked before the string is allocated, since the four bytes could announce almost 4 GiB.
  // Exactly kMaxJsonSize is still accepted.
  if (size > kMaxJsonSize) {
    co_return Error{"announced " + std::to_string(size) + " bytes of JSON"};
  }
  std::string text(size, '\0');
  if (Status read = co_await readWithin(socket, text.data(), size, limit); !read) {
    co_return read.error();
  }
  co_return text;
}

}  // namespace bv::nettest::iperf3
