#pragma once
// A test's target: its host resolved, and the rule applied to what it
// resolved to, so that a name cannot bring in an address the rule refuses.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/conf.hpp"
#include "nettest/refusal.hpp"
#include "nettest/resolver.hpp"

namespace bv::nettest {

// The first of the addresses that the rule allows, IPv4-mapped ones as
// IPv4; NotAllowed, naming the first address, when none is.
Checked<boost::asio::ip::address> allowedTarget(const Addresses& addresses,
                                                const std::optional<std::vector<IpNetwork>>& targets);

// `host` resolved, then allowedTarget; the resolver's refusals as they are.
boost::asio::awaitable<Checked<boost::asio::ip::address>> findTarget(
    Resolver& resolver, std::string host, const std::optional<std::vector<IpNetwork>>& targets);

}  // namespace bv::nettest
