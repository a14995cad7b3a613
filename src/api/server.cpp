// The only translation unit that sees Beast: sessions, the listener and API().

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "api/accept_loop.hpp"
#include "api/api.hpp"
#include "api/compression.hpp"
#include "api/connection_crowd.hpp"
#include "api/limits.hpp"
#include "api/readiness.hpp"
#include "api/router.hpp"
#include "api/tls_stream.hpp"
#include "api/websocket_session.hpp"
#include "common/errors.hpp"
#include "common/output.hpp"
#include "metrics/mount_filter.hpp"
#include "tls/module.hpp"

namespace bv::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

// Room for any real client's head (a browser's cookies included) while
// keeping what a head still arriving can hold small: the read buffer stops
// here, so that a connection costs at most this plus a few KiB.
constexpr size_t kHeadLimit = 32 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
constexpr size_t kBlockingThreads = 4;
constexpr std::chrono::milliseconds kTlsCloseWait = std::chrono::seconds(1);
// For a WebSocket's opening and closing handshakes.
constexpr std::chrono::milliseconds kWebSocketHandshakeLimit = std::chrono::seconds(5);

const auto kTuple = asio::as_tuple(asio::use_awaitable);

// No route takes a body: one that comes is read to its end (within the
// body limit) and dropped, so that it costs no memory while it arrives.
struct DroppedBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& error) { error = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& error) {
      error = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& error) { error = {}; }
  };
};
using RequestMessage = http::request<DroppedBody>;

// Strips the scheme and authority of an absolute-form target.
std::string_view originForm(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  size_t path = target.find('/', scheme + 3);
  return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
}

std::optional<Request> toRequest(const RequestMessage& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::string_view origin = originForm(request.target);
  size_t question = origin.find('?');
  request.hasQuery = question != std::string_view::npos;
  if (request.hasQuery) request.rawQuery = std::string(origin.substr(question + 1));
  auto path = percentDecodePath(origin.substr(0, question));
  if (!path) return std::nullopt;
  request.path = std::move(*path);
  request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

http::response<http::string_body> toMessage(Response response, unsigned version, bool keepAlive,
                                            bool headOnly) {
  http::response<http::string_body> message(static_cast<http::status>(response.status), version);
  for (auto& [name, value] : response.headers) message.set(name, value);
  message.keep_alive(keepAlive);
  message.body() = std::move(response.body);
  message.prepare_payload();
  if (headOnly) message.body().clear();  // the length stays that of the full answer
  return message;
}

http::response<http::string_body> plainError(http::status status, unsigned version) {
  http::response<http::string_body> message(status, version);
  message.set(http::field::content_type, "text/plain; charset=utf-8");
  message.set(http::field::connection, "close");
  message.body() = std::string(http::obsolete_reason(status));
  message.prepare_payload();
  return message;
}

http::status statusForReadError(const beast::error_code& error) {
  if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (error == http::error::body_limit) return http::status::payload_too_large;
  return http::status::bad_request;
}

// The client closed its side (or the connection broke): a handler that
// runs long may stop. Asked without waiting.
bool peerGone(int fd) {
  pollfd state{fd, POLLRDHUP, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool isBrokenConnection(const beast::error_code& error) {
  return error == asio::error::broken_pipe || error == asio::error::connection_reset;
}


std::string endpoints(const tcp::socket& socket) {
  beast::error_code ignored;
  auto local = socket.local_endpoint(ignored);
  auto remote = socket.remote_endpoint(ignored);
  std::ostringstream text;
  text << local << "->" << remote;
  return text.str();
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Connections from their acceptance to the end of their session, counted
// against the cap. Taken on the accepting thread, given back on the loop.
class Admission {
 public:
  explicit Admission(std::size_t cap) : cap_(cap) {}
  bool take() {
    if (open_.fetch_add(1) < cap_) return true;
    open_.fetch_sub(1);
    return false;
  }
  void giveBack() { open_.fetch_sub(1); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> open_{0};
};

// Writes an answer; a reader that takes nothing of it for `stall` is given
// up, one that reads slowly is not.
template <class Stream>
awaitable<beast::error_code> writeAnswer(Stream& stream, http::response<http::string_body>& answer,
                                         std::chrono::milliseconds stall) {
  http::response_serializer<http::string_body> serializer(answer);
  beast::error_code error;
  while (!error && !serializer.is_done()) {
    beast::get_lowest_layer(stream).expires_after(stall);
    std::tie(error, std::ignore) = co_await http::async_write_some(stream, serializer, kTuple);
  }
  beast::get_lowest_layer(stream).expires_never();
  co_return error;
}

// Waits, at most the idle limit, for the first byte of the next request.
template <class Stream>
awaitable<bool> nextRequestStarts(Stream& stream, beast::flat_buffer& buffer,
                                  std::chrono::milliseconds idleLimit) {
  if (buffer.size() > 0) co_return true;  // pipelined
  beast::get_lowest_layer(stream).expires_after(idleLimit);
  auto [error, received] = co_await stream.async_read_some(buffer.prepare(512), kTuple);
  buffer.commit(received);
  co_return !error;
}

// A handler took the connection over as a WebSocket. It has checked that
// the request asks for one; what Beast still finds wrong in it (a missing
// key, another version) Beast answers itself. Cold, as the throughput tests
// are (nettest/iperf3/client.hpp).
template <class Stream>
[[gnu::cold]] awaitable<void> upgrade(Stream& stream, const RequestMessage& message,
                        const WebSocketHandler& handler, const ConnectionLimits& limits) {
  if (!beast::websocket::is_upgrade(message)) {
    auto refusal = plainError(http::status::bad_request, message.version());
    co_await writeAnswer(stream, refusal, limits.idleLimit);
    co_return;
  }
  co_await serveWebSocket(stream, message, handler,
                          std::min(kWebSocketHandshakeLimit, limits.headDeadline));
}

// Serves a connection's requests one after the other, keep-alive aware.
// Only waiting is limited in time: for a request head, for the next request,
// for a reader that has stopped; a request's handling is not. The first
// head is due by `firstDeadline`, which on a TLS connection also covered
// the handshake.
template <class Stream>
awaitable<void> serveRequests(Stream& stream, beast::flat_buffer& buffer,
                              Clock::time_point firstDeadline, const Services& services,
                              const ConnectionLimits& limits) {
  for (bool first = true;; first = false) {
    if (!first && !co_await nextRequestStarts(stream, buffer, limits.idleLimit)) break;
    http::request_parser<DroppedBody> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(kBodyLimit);
    if (first) {
      beast::get_lowest_layer(stream).expires_at(firstDeadline);
    } else {
      beast::get_lowest_layer(stream).expires_after(limits.headDeadline);
    }
    auto [readError, readBytes] = co_await http::async_read(stream, buffer, parser, kTuple);
    beast::get_lowest_layer(stream).expires_never();
    if (readError == http::error::end_of_stream || isBrokenConnection(readError) ||
        readError == asio::error::eof || readError == beast::error::timeout ||
        readError == tls::tlsFailure()) {
      break;
    }
    if (readError) {
      auto refusal = plainError(statusForReadError(readError), 11);
      co_await writeAnswer(stream, refusal, limits.idleLimit);
      break;
    }
    const auto& message = parser.get();
    std::optional<Request> request = toRequest(message);
    if (!request) {
      auto refusal = plainError(http::status::bad_request, message.version());
      co_await writeAnswer(stream, refusal, limits.idleLimit);
      break;
    }
    request->clientGone = [fd = beast::get_lowest_layer(stream).socket().native_handle()] {
      return peerGone(fd);
    };
    bool keepAlive = message.keep_alive();
    Response response = co_await dispatch(*request, services);
    if (response.webSocket) {
      co_await upgrade(stream, message, response.webSocket, limits);
      break;  // the WebSocket was the connection's last use
    }
    compressFor(*request, response);
    auto answer = toMessage(std::move(response), message.version(), keepAlive,
                            message.method() == http::verb::head);
    beast::error_code writeError = co_await writeAnswer(stream, answer, limits.idleLimit);
    if (writeError) {
      if (isBrokenConnection(writeError)) {
        logBrokenConnection(*request, "write tcp " +
                                          endpoints(beast::get_lowest_layer(stream).socket()) +
                                          ": write: " + lowerFirst(writeError.message()));
      }
      break;
    }
    if (!keepAlive) break;
  }
}

// What a plain HTTP request to the TLS port is told, in plain HTTP, before
// the connection is closed: the client sees at once what to change.
http::response<http::string_body> httpsOnly() {
  http::response<http::string_body> message(http::status::bad_request, 11);
  message.set(http::field::content_type, "text/plain; charset=utf-8");
  message.set(http::field::connection, "close");
  message.body() = "This port speaks HTTPS only: ask for https://\n";
  message.prepare_payload();
  return message;
}

// A TLS connection: the handshake and the first request head are both due
// by `deadline`. Bytes that are not a TLS handshake get the plain answer
// above, whatever they are; then the connection is closed.
[[gnu::noinline]] awaitable<void> serveTls(beast::tcp_stream& tcpStream, beast::flat_buffer& buffer,
                                           Clock::time_point deadline, const Services& services,
                                           const ConnectionLimits& limits, tls::Port& port) {
  tcpStream.expires_at(deadline);
  auto [detectError, isTls] = co_await beast::async_detect_ssl(tcpStream, buffer, kTuple);
  if (detectError) co_return;
  if (!isTls) {
    auto refusal = httpsOnly();
    co_await writeAnswer(tcpStream, refusal, limits.idleLimit);
    co_return;
  }
  TlsStream stream(port.connect(std::move(tcpStream)));  // the caller's is left closed
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [handshakeError, used] = co_await stream.async_handshake(buffer.data(), kTuple);
  if (handshakeError) co_return;
  buffer.consume(used);
  co_await serveRequests(stream, buffer, deadline, services, limits);
  // A TLS close; a peer that does not answer it is not waited for long.
  beast::get_lowest_layer(stream).expires_after(std::min(limits.headDeadline, kTlsCloseWait));
  co_await stream.async_shutdown(kTuple);
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Serves one connection, in plain HTTP or, given the port's TLS side, in TLS.
// Not inlined: where gcc 12 inlines a coroutine's start it warns, wrongly,
// that the frame is freed by a mismatched operator delete.
[[gnu::noinline]] awaitable<void> session(tcp::socket socket, const Services& services,
                                          const ConnectionLimits& limits, Admission& admission,
                                          tls::Port* tlsPort) {
  struct Seat {
    Admission& admission;
    ~Seat() { admission.giveBack(); }
  } seat{admission};
  ConnectionMark mark;  // before the stream: ends after the connection's buffers are freed
  const Clock::time_point firstDeadline = Clock::now() + limits.headDeadline;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(kHeadLimit);
  if (tlsPort != nullptr) {
    co_await serveTls(stream, buffer, firstDeadline, services, limits, *tlsPort);
  } else {
    co_await serveRequests(stream, buffer, firstDeadline, services, limits);
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void logEscaped(std::exception_ptr failure) {
  if (!failure) return;
  const std::optional<std::string> what = whatOf(failure);
  writeStderr(localTimestamp() +
              (what ? " connection ended by failure: " + *what : " connection ended by unknown failure") +
              "\n");
}

// Accepted sockets on their way to the serving loop, handed over in batches.
// A post per socket allocated a small block on the accepting thread that the
// loop then freed: in a burst those blocks lay between the loop's record for
// each socket (allocated on the accepting thread too, and kept for good),
// and the holes they left kept pages resident after the burst.
class Handover final : public ConnectionSink {
 public:
  // tlsPort: null for plain HTTP.
  Handover(asio::any_io_executor serving, const Services& services,
           const ConnectionLimits& limits, tls::Port* tlsPort)
      : serving_(std::move(serving)), services_(services), limits_(limits), tlsPort_(tlsPort),
        admission_(limits.maxConnections) {}

  // On the accepting thread: false when the cap is reached.
  bool admit() override { return admission_.take(); }

  // On the accepting thread. A failure here costs the one connection: its
  // seat is given back and the socket closed; ones already pending stay so.
  void push(tcp::socket socket) override {
    {
      std::lock_guard lock(mutex_);
      try {
        pending_.push_back(std::move(socket));
      } catch (...) {
        admission_.giveBack();  // the socket closes on the way out
        throw;
      }
      if (drainPosted_) return;
      drainPosted_ = true;
    }
    try {
      asio::post(serving_, [this] { drain(); });
    } catch (...) {
      std::lock_guard lock(mutex_);
      drainPosted_ = false;  // the next connection posts again, for all pending
      throw;
    }
  }

 private:
  // On the serving loop: each session starts there, so that its memory
  // comes from the serving thread's heap.
  void drain() {
    {
      std::lock_guard lock(mutex_);
      draining_.swap(pending_);
      drainPosted_ = false;
    }
    for (tcp::socket& socket : draining_) {
      asio::co_spawn(serving_, session(std::move(socket), services_, limits_, admission_, tlsPort_),
                     logEscaped);
    }
    draining_.clear();
  }

  asio::any_io_executor serving_;
  const Services& services_;
  const ConnectionLimits limits_;
  tls::Port* const tlsPort_;
  Admission admission_;
  std::mutex mutex_;
  std::vector<tcp::socket> pending_;   // guarded by mutex_
  bool drainPosted_ = false;           // guarded by mutex_
  std::vector<tcp::socket> draining_;  // the serving loop's only (one thread)
};

// Asio opens sockets without close-on-exec; no child exists yet this early,
// so setting it just after the open leaves no gap.
beast::error_code openCloseOnExec(tcp::acceptor& acceptor, const tcp& protocol) {
  beast::error_code error;
  acceptor.open(protocol, error);
  if (!error && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    error.assign(errno, boost::system::system_category());
  }
  return error;
}

// All local addresses: IPv6 dual-stack where the system has it, else IPv4.
// Non-blocking, for the accepting loop.
beast::error_code openAcceptor(tcp::acceptor& acceptor, std::uint16_t port) {
  beast::error_code error = openCloseOnExec(acceptor, tcp::v6());
  if (!error) {
    acceptor.set_option(asio::ip::v6_only(false), error);
    error.clear();
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    acceptor.bind(tcp::endpoint(tcp::v6(), port), error);
    if (error == asio::error::address_family_not_supported ||
        error == boost::system::errc::address_not_available) {
      acceptor.close();
    } else if (error) {
      return error;
    }
  }
  if (!acceptor.is_open()) {
    error = openCloseOnExec(acceptor, tcp::v4());
    if (error) return error;
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    acceptor.bind(tcp::endpoint(tcp::v4(), port), error);
    if (error) return error;
  }
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) acceptor.non_blocking(true, error);
  return error;
}

// Each connection costs a descriptor; a crowd of pollers must not run the
// agent out of them at the default soft limit.
void raiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Exit statuses: a port that can never be listened on is a configuration
// error (2, which the unit does not restart on); a port that is taken or
// not permitted may be free later (1, worth retrying).
constexpr int kConfigurationError = 2;
constexpr int kCannotListen = 1;

int listenFailed(const std::string& address, std::string_view reason, int status) {
  writeStderr("listen tcp " + address + ": " + std::string(reason) + "\n");
  return status;
}

}  // namespace

int API(const CONF& conf) {
  ::signal(SIGPIPE, SIG_IGN);
  // Inherited across exec: a parent that ignores SIGCHLD would have the
  // kernel reap our children, and their exit statuses would be lost.
  ::signal(SIGCHLD, SIG_DFL);
  raiseOpenFileLimit();
  writeStdout("Api port: " + std::to_string(conf.Port) + "\n");
  writeStdout("Api key: " + std::string(maskKey(conf.Key)) + "\n");

  const std::string address = ":" + std::to_string(conf.Port);
  if (conf.Port < 0 || conf.Port > 65535) {
    return listenFailed(address, "invalid port", kConfigurationError);
  }
  // The configuration file's pattern was checked as the file was read; a
  // record filled otherwise is checked here.
  Result<metrics::MountPointFilter> metricsExcluded =
      metrics::MountPointFilter::compile(conf.MetricsMountPointsExclude);
  if (!metricsExcluded) {
    writeStderr(localTimestamp() +
                " metrics_mount_points_exclude: " + metricsExcluded.error().message + "\n");
    return kConfigurationError;
  }
  // A pair that does not load is a configuration error: the agent does not
  // start rather than serve without the TLS it was told to speak.
  std::unique_ptr<tls::Port> tlsPort;
  if (conf.Tls) {
    auto opened = tls::openPort(*conf.Tls);
    if (!opened.ok()) {
      writeStderr(localTimestamp() + " " + opened.error().message + "\n");
      return kConfigurationError;
    }
    tlsPort = std::move(*opened);
  }

  // One loop thread: what it does per request is small (the blocking
  // readings run on `blocking`), and a second one only added hand-offs
  // between the two: measured, a fifth fewer light requests per second with
  // two, and no CPU saved per status request.
  asio::io_context loop(1);
  // Accepting has a thread of its own: the record the event loop keeps for
  // good for each socket it ever served is then allocated in that thread's
  // heap arena, not between the connections' buffers, where those records
  // would pin freed pages after a burst (see connection_crowd.hpp).
  asio::io_context accepting(1);
  tcp::acceptor acceptor(accepting);
  if (auto error = openAcceptor(acceptor, static_cast<std::uint16_t>(conf.Port))) {
    return listenFailed(address, lowerFirst(error.message()), kCannotListen);
  }
  // Connections queue from here on; a manager that cannot be told keeps the
  // agent serving (it is the manager's to give up waiting).
  if (auto ready = notifyReady(); !ready.ok()) writeStderr(ready.error().message + "\n");
  // From here on no thread that serves may wait on a stalled standard
  // output: lines go through a writer thread. The lines before (and a
  // failed listen) were written directly, so they are out before an exit.
  // Declared before the threads that write, so it outlasts them.
  OutputThread output;
  HeapTrimmer trimmer;  // outlasts the threads that serve, as the above

  asio::thread_pool blocking(kBlockingThreads);
  nettest::Shared netTests(blocking);
  const Services services{conf, blocking, netTests, *metricsExcluded};
  if (tlsPort) tlsPort->watch();
  Handover handover(loop.get_executor(), services, connectionLimits(), tlsPort.get());
  asio::co_spawn(accepting, acceptLoop(acceptor, loop.get_executor(), handover), acceptingEnded);
  auto serveForever = asio::make_work_guard(loop);  // idle between connections, not done

  std::thread acceptThread([&accepting] { accepting.run(); });
  loop.run();
  acceptThread.join();
  return kCannotListen;
}

}  // namespace bv::api
