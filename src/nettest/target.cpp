/*
 * Turns a host name into the one address a test may use: the name is resolved, the rule judges the
 * results in order, and the first one allowed is returned, so the caller gets an address already
 * judged and not a name to look up again.
 */
#include "nettest/target.hpp"

#include "nettest/target_rule.hpp"

namespace bv::nettest {

namespace ip = boost::asio::ip;

Checked<ip::address> allowedTarget(const Addresses& addresses,
                                   const std::optional<std::vector<IpNetwork>>& targets) {
  for (const ip::address& address : addresses) {
    if (!refusalFor(address, targets)) return unmapped(address);
  }
  if (addresses.empty()) return Refusal{Why::BadRequest, "no address"};
  // Reached only when the loop has refused every address, the first included, so refusalFor has a
  // text to give here.
  return Refusal{Why::NotAllowed, *refusalFor(addresses.front(), targets),
                 unmapped(addresses.front()).to_string()};
}

boost::asio::awaitable<Checked<ip::address>> findTarget(
    Resolver& resolver, std::string host, const std::optional<std::vector<IpNetwork>>& targets) {
  Checked<Addresses> resolved = co_await resolver.resolve(std::move(host));
  if (auto* refusal = std::get_if<Refusal>(&resolved)) co_return std::move(*refusal);
  co_return allowedTarget(std::get<Addresses>(resolved), targets);
}

}  // namespace bv::nettest
