#pragma once
// Where a network test may send packets. Pure functions over addresses and
// the configured networks; no I/O.
//
// Without configured targets a test may reach any unicast address but
// loopback and link-local (cloud metadata services live there). With them,
// only the listed networks, loopback and link-local too when listed.
// Multicast, broadcast and unspecified addresses are never a target. An
// IPv4-mapped IPv6 address is judged, and probed, as its IPv4 address.

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/conf.hpp"
#include "common/result.hpp"

namespace bv::nettest {

// "203.0.113.0/24", "2001:db8::/32", or a single address (all bits).
// Bits past the prefix are cleared. Errors name the text and what is wrong
// with it.
Result<IpNetwork> parseNetwork(std::string_view text);

// "203.0.113.0/24", as parseNetwork reads it.
std::string networkText(const IpNetwork& network);

// An IPv4-mapped IPv6 address as IPv4; any other unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

bool contains(const IpNetwork& network, const boost::asio::ip::address& address);

// Why `address` may not be tested, for the client and the operator; nullopt
// when it may.
std::optional<std::string> refusalFor(const boost::asio::ip::address& address,
                                      const std::optional<std::vector<IpNetwork>>& targets);

}  // namespace bv::nettest
