#pragma once
// Turns a test's `host` (an address or a name) into addresses. Names are
// looked up with getaddrinfo, which blocks and cannot be cancelled: it runs
// on the blocking pool, the caller waits at most a deadline, and at most a
// few lookups may be under way at once (one given up on still counts until
// it returns), so that a stalled resolver never holds the pool's threads
// that status requests need.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nettest/refusal.hpp"

namespace boost::asio {
class thread_pool;
}

namespace bv::nettest {

using Addresses = std::vector<boost::asio::ip::address>;

// A literal address (IPv6 optionally in brackets), or nullopt.
std::optional<boost::asio::ip::address> literalAddress(std::string_view host);

// Whether a name may be handed to the resolver: 1 to 253 bytes, none of
// them blank or a control character.
bool plausibleName(std::string_view host);

// A name's addresses from the system's resolver (getaddrinfo), in its
// order; blocks. BadRequest with the resolver's reason when there are none.
Checked<Addresses> systemLookup(const std::string& name);

class Resolver {
 public:
  static constexpr std::size_t kMaxLookups = 2;
  static constexpr std::chrono::milliseconds kDeadline{5000};
  using LookUp = std::function<Checked<Addresses>(const std::string& name)>;

  explicit Resolver(boost::asio::thread_pool& pool, std::size_t maxLookups = kMaxLookups,
                    std::chrono::milliseconds deadline = kDeadline,
                    LookUp lookUp = systemLookup);

  // The addresses of `host`, in the order getaddrinfo gives them (the
  // system's address selection, /etc/gai.conf); a literal is its own
  // address, without a lookup. Refusals: BadRequest for an empty or
  // malformed host, a name that does not resolve or not within the
  // deadline; Busy when the lookups under way are at their limit.
  // Resumes on the caller's executor.
  boost::asio::awaitable<Checked<Addresses>> resolve(std::string host);

 private:
  boost::asio::thread_pool& pool_;
  const std::size_t maxLookups_;
  const std::chrono::milliseconds deadline_;
  const LookUp lookUp_;
  // Shared with lookups given up on, which may end after the resolver.
  std::shared_ptr<std::atomic<std::size_t>> lookups_;
};

}  // namespace bv::nettest
