/*
 * Turns a host text into addresses without blocking the coroutine that asks. Resolver::resolve
 * answers literals and implausible names itself and hands the rest to a pool thread, where the
 * blocking lookup runs. A Lookup shared by both sides carries the answer back, and its timer
 * serves as both deadline and wake-up signal. An atomic counter limits the lookups under way; a
 * slot is held until the lookup itself returns, even when the caller has stopped waiting.
 */
#include "nettest/resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#ifdef BRISVANE_STATIC_NAMES
#include <nss.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>

#include "common/errors.hpp"

namespace bv::nettest {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;

std::optional<ip::address> addressOf(const sockaddr* socketAddress) {
  if (socketAddress->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(socketAddress);
    // address_v4 takes the number in host byte order, hence ntohl; the IPv6 bytes below are copied
    // in network order as they are.
    return ip::address_v4(ntohl(v4->sin_addr.s_addr));
  }
  if (socketAddress->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(socketAddress);
    ip::address_v6::bytes_type bytes;
    std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr), bytes.begin());
    // The scope names the interface of a link-local address, which cannot be reached without it.
    return ip::address_v6(bytes, v6->sin6_scope_id);
  }
  return std::nullopt;
}

std::string lookupFailure(int status) {
  // EAI_SYSTEM means that the reason is in errno, so this has to run before another call changes
  // it.
  std::string text = status == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(status);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The static agent's C library has the hosts file and DNS built in; any
// other source that nsswitch.conf names would be a module of the host's,
// loaded into a program it was not built for. Before the first lookup.
void useBuiltInSources() {
#ifdef BRISVANE_STATIC_NAMES
  // Lookups may start on several pool threads at once; call_once makes the others wait until the
  // sources are set.
  static std::once_flag once;
  std::call_once(once, [] { ::__nss_configure_lookup("hosts", "files dns"); });
#endif
}

}  // namespace

// Blocks its thread until getaddrinfo returns, so it belongs on the pool and not on an executor
// that serves coroutines.
Checked<Addresses> systemLookup(const std::string& host) {
  useBuiltInSources();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) return Refusal{Why::BadRequest, "cannot resolve " + host + ": " + lookupFailure(status)};
  Addresses addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::optional<ip::address> address = addressOf(entry->ai_addr);
    // Keeps the first of equal addresses and the system's order of preference; entries of other
    // families are skipped.
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
      addresses.push_back(*address);
    }
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return Refusal{Why::BadRequest, "cannot resolve " + host + ": no address"};
  return addresses;
}

namespace {

// One lookup: its answer arrives on the waiting coroutine's executor, where
// it also cancels the deadline's timer. Outlives a caller that gave up.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  // Still empty when the wait ends means that the deadline passed, or the wait was cancelled,
  // before an answer came.
  std::optional<Checked<Addresses>> answer;
};

std::string formatSeconds(std::chrono::milliseconds span) {
  std::string text = std::to_string(span.count() / 1000);
  // Adding 1000 and cutting the first digit keeps leading zeros: 2050 ms gives 50, then "1050",
  // then "050", so "2.050". Whole seconds get no fraction.
  if (span.count() % 1000 != 0) text += "." + std::to_string(span.count() % 1000 + 1000).substr(1);
  return text;
}

}  // namespace

std::optional<ip::address> literalAddress(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  }
  boost::system::error_code error;
  ip::address address = ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return address;
}

bool plausibleName(std::string_view host) {
  constexpr std::size_t kLongestName = 253;
  if (host.empty() || host.size() > kLongestName) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    // Without the cast, bytes above 0x7F would be negative where char is signed and be refused as
    // control characters. A NUL is refused, as c_str() in systemLookup would cut the name there.
    auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7F;
  });
}

Resolver::Resolver(asio::thread_pool& pool, std::size_t maxLookups,
                   std::chrono::milliseconds deadline, LookUp lookUp)
    : pool_(pool), maxLookups_(maxLookups), deadline_(deadline), lookUp_(std::move(lookUp)),
      lookups_(std::make_shared<std::atomic<std::size_t>>(0)) {}

asio::awaitable<Checked<Addresses>> Resolver::resolve(std::string host) {
  if (host.empty()) co_return Refusal{Why::BadRequest, "no host given"};
  if (auto literal = literalAddress(host)) co_return Addresses{*literal};
  if (!plausibleName(host)) co_return Refusal{Why::BadRequest, "not a host name or address"};
  // Adding first and looking at the old value makes the claim atomic: with a maximum of 4, the
  // callers that see 0 to 3 go on, and one that sees 4 gives its slot back. A separate check could
  // let two callers take the last slot.
  if (lookups_->fetch_add(1) >= maxLookups_) {
    lookups_->fetch_sub(1);
    co_return Refusal{Why::Busy, "too many name lookups under way; try again later"};
  }
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  // Set before the wait begins and before the work is posted, because changing the expiry later
  // would cancel a wait in progress.
  lookup->timer.expires_after(deadline_);
  // Everything is captured by value and `this` is not, so the task can finish after the caller, or
  // the Resolver, is gone.
  asio::post(pool_, [lookup, host, lookUp = lookUp_, lookups = lookups_] {
    Checked<Addresses> answer = lookUp(host);
    lookups->fetch_sub(1);
    // The pool thread does not touch the timer or the answer itself. On a single-threaded executor
    // or a strand this handler cannot run before the coroutine suspends in its wait, so the cancel
    // finds something to wake.
    asio::post(lookup->timer.get_executor(), [lookup, answer = std::move(answer)]() mutable {
      lookup->answer = std::move(answer);
      lookup->timer.cancel();
    });
  });
  // The cancel that announces an answer ends the wait with an error; as_tuple keeps that from
  // being thrown.
  co_await lookup->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The answer decides, not the timer's error, so one that arrives just as the deadline expires
  // still counts.
  if (lookup->answer) co_return std::move(*lookup->answer);
  co_return Refusal{Why::BadRequest, "cannot resolve " + host + ": no answer within " +
                                         formatSeconds(deadline_) + " s"};
}

}  // namespace bv::nettest
