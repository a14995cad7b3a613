/*
 * Parses networks into address bytes with a prefix length, and judges addresses against them by
 * comparing leading bits. Both sides are brought to one form first: parsing turns a network of
 * IPv4-mapped addresses into the IPv4 one and clears its host bits, and matching unmaps the
 * address. The verdict is a text saying why an address is refused, or nothing when it may be
 * tested. No state is shared, and the ranges written here as text go through the same parser and
 * matcher as the configured ones.
 */
#include "nettest/target_rule.hpp"

#include <algorithm>
#include <charconv>

namespace bv::nettest {
namespace {

namespace ip = boost::asio::ip;

constexpr int kMappedPrefix = 96;  // ::ffff:0:0/96 holds the IPv4-mapped addresses

IpNetwork networkOf(const ip::address& address, int prefix) {
  IpNetwork network;
  network.V6 = address.is_v6();
  if (network.V6) {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), network.Bytes.begin());
  } else {
    // IPv4 fills only the first four bytes. Its prefix is at most 32, so samePrefix never compares
    // the bytes after them.
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), network.Bytes.begin());
  }
  network.Prefix = prefix;
  return network;
}

int addressBits(const IpNetwork& network) { return network.V6 ? 128 : 32; }

// Do the first `bits` bits of a and b agree?
bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                int bits) {
  // Whole bytes are compared first, then the remaining bits under a mask. For 20 bits that is two
  // bytes and the top four bits of the third, mask 0xF0. For 128 bits the rest is 0, and returning
  // early keeps a[16] from being read.
  const int whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

void clearHostBits(IpNetwork& network) {
  for (int bit = network.Prefix; bit < addressBits(network); ++bit) {
    // Bits count from the top of each byte. With prefix 20, bits 20 to 23 are the low half of the
    // third byte, so 37 there becomes 32.
    network.Bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  }
}

Result<int> parsePrefix(std::string_view text, int most) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so `24x` is caught by comparing end
  // with the end of the text. A number too big for int sets error, and -1 parses but fails the
  // range check.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 0 ||
      value > most) {
    return Error{"prefix length `" + std::string(text) + "` is not a number from 0 to " +
                 std::to_string(most)};
  }
  return value;
}

bool inRange(const ip::address& address, std::string_view network) {
  return contains(parseNetwork(network).value(), address);
}

bool isLoopback(const ip::address& a) { return a.is_loopback(); }

bool isLinkLocal(const ip::address& a) {
  return a.is_v4() ? inRange(a, "169.254.0.0/16") : a.to_v6().is_link_local();
}

// Multicast, the broadcast address, and the unspecified ones (0.0.0.0/8 is
// "this network": nothing a probe can be sent to).
bool isNotUnicast(const ip::address& a) {
  if (a.is_multicast() || a.is_unspecified()) return true;
  return a.is_v4() && (inRange(a, "0.0.0.0/8") || a.to_v4() == ip::address_v4::broadcast());
}

}  // namespace

Result<IpNetwork> parseNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string addressText(text.substr(0, slash));
  boost::system::error_code error;
  const ip::address address = ip::make_address(addressText, error);
  // An IPv6 address with a zone is refused because IpNetwork is given only bytes, family and
  // prefix, and the zone would be lost.
  if (error || (address.is_v6() && address.to_v6().scope_id() != 0)) {
    return Error{"`" + std::string(text) + "` is not an IP address or network"};
  }
  const int most = address.is_v6() ? 128 : 32;
  int prefix = most;
  if (slash != std::string_view::npos) {
    auto parsed = parsePrefix(text.substr(slash + 1), most);
    if (!parsed) return Error{"`" + std::string(text) + "`: " + parsed.error().message};
    prefix = *parsed;
  }
  IpNetwork network = networkOf(address, prefix);
  // The 96 fixed bits go, so a mapped network with prefix 104 becomes an IPv4 one with prefix 8. A
  // shorter prefix spans more than the mapped addresses and stays IPv6, so contains matches no
  // IPv4 address against it.
  if (address.is_v6() && address.to_v6().is_v4_mapped() && prefix >= kMappedPrefix) {
    network = networkOf(unmapped(address), prefix - kMappedPrefix);
  }
  clearHostBits(network);
  return network;
}

std::string networkText(const IpNetwork& network) {
  ip::address address;
  if (network.V6) {
    ip::address_v6::bytes_type bytes;
    std::copy(network.Bytes.begin(), network.Bytes.end(), bytes.begin());
    address = ip::address_v6(bytes);
  } else {
    ip::address_v4::bytes_type bytes;
    std::copy(network.Bytes.begin(), network.Bytes.begin() + 4, bytes.begin());
    address = ip::address_v4(bytes);
  }
  return address.to_string() + "/" + std::to_string(network.Prefix);
}

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool contains(const IpNetwork& network, const ip::address& address) {
  const ip::address plain = unmapped(address);
  if (plain.is_v6() != network.V6) return false;
  return samePrefix(network.Bytes, networkOf(plain, 0).Bytes, network.Prefix);
}

std::optional<std::string> refusalFor(const ip::address& address,
                                      const std::optional<std::vector<IpNetwork>>& targets) {
  const ip::address plain = unmapped(address);
  const std::string shown = plain.to_string();
  // Asked before the configured list, so listing a network cannot open its multicast, broadcast or
  // unspecified addresses.
  if (isNotUnicast(plain)) return shown + " is not a unicast address";
  if (targets) {
    // A configured list decides alone: the loopback and link-local checks below are not reached. A
    // list that is present but empty refuses every address.
    const bool listed = std::any_of(targets->begin(), targets->end(),
                                    [&](const IpNetwork& network) { return contains(network, plain); });
    if (listed) return std::nullopt;
    return shown + " is outside the allowed targets (network_tests.targets)";
  }
  if (isLoopback(plain)) {
    return shown + " is a loopback address: tested only when network_tests.targets lists it";
  }
  if (isLinkLocal(plain)) {
    return shown + " is a link-local address: tested only when network_tests.targets lists it";
  }
  return std::nullopt;
}

}  // namespace bv::nettest
