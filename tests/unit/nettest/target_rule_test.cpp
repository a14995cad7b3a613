#include "nettest/target_rule.hpp"

#include <gtest/gtest.h>

#include <span>

namespace bv::nettest {
namespace {

namespace ip = boost::asio::ip;

TEST(ParseNetwork, ReadsNetworksAndSingleAddressesOfBothFamilies) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.0/24", "203.0.113.0/24"},
      {"203.0.113.77/24", "203.0.113.0/24"},  // host bits cleared
      {"198.51.100.7", "198.51.100.7/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.0.2.255/31", "192.0.2.254/31"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
      {"2001:DB8::1", "2001:db8::1/128"},
      {"::/0", "::/0"},
      {"::ffff:192.0.2.0/120", "192.0.2.0/24"},  // IPv4-mapped: kept as IPv4
      {"::ffff:192.0.2.9", "192.0.2.9/32"},
      {"::ffff:0:0/95", "::fffe:0:0/95"},        // wider than the mapped range: IPv6
      {"127.0.0.0/8", "127.0.0.0/8"},
      {"203.0.113.0/024", "203.0.113.0/24"},
  };
  for (const auto& [text, shown] : cases) {
    auto network = parseNetwork(text);
    ASSERT_TRUE(network.ok()) << text << ": " << network.error().message;
    EXPECT_EQ(networkText(*network), shown) << text;
  }
}

TEST(ParseNetwork, NamesTheTextAndTheFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "`` is not an IP address or network"},
      {"example.org", "`example.org` is not an IP address or network"},
      {"203.0.113", "`203.0.113` is not an IP address or network"},
      {"203.0.113.0/", "`203.0.113.0/`: prefix length `` is not a number from 0 to 32"},
      {"203.0.113.0/33", "`203.0.113.0/33`: prefix length `33` is not a number from 0 to 32"},
      {"203.0.113.0/-1", "`203.0.113.0/-1`: prefix length `-1` is not a number from 0 to 32"},
      {"203.0.113.0/+8", "`203.0.113.0/+8`: prefix length `+8` is not a number from 0 to 32"},
      {"203.0.113.0/24/8", "`203.0.113.0/24/8`: prefix length `24/8` is not a number from 0 to 32"},
      {"2001:db8::/129", "`2001:db8::/129`: prefix length `129` is not a number from 0 to 128"},
      {" 203.0.113.0/24", "` 203.0.113.0/24` is not an IP address or network"},
      {"fe80::1%1/64", "`fe80::1%1/64` is not an IP address or network"},
  };
  for (const auto& [text, message] : cases) {
    auto network = parseNetwork(text);
    ASSERT_FALSE(network.ok()) << text;
    EXPECT_EQ(network.error().message, message);
  }
}

std::vector<IpNetwork> networks(std::initializer_list<const char*> texts) {
  std::vector<IpNetwork> parsed;
  for (const char* text : texts) parsed.push_back(parseNetwork(text).value());
  return parsed;
}

struct RuleCase {
  const char* address;
  const char* refusal;  // nullptr: allowed
};

void expectRule(const std::optional<std::vector<IpNetwork>>& targets,
                std::span<const RuleCase> cases) {
  for (const auto& c : cases) {
    std::optional<std::string> refusal = refusalFor(ip::make_address(c.address), targets);
    if (c.refusal == nullptr) {
      EXPECT_EQ(refusal, std::nullopt) << c.address;
    } else {
      EXPECT_EQ(refusal.value_or("(allowed)"), c.refusal) << c.address;
    }
  }
}

TEST(TargetRule, WithoutTargetsAnyUnicastButLoopbackAndLinkLocal) {
  const RuleCase cases[] = {
      {"203.0.113.5", nullptr},
      {"8.8.8.8", nullptr},
      {"10.1.2.3", nullptr},  // private ranges are other servers of the fleet
      {"2001:db8::5", nullptr},
      {"::ffff:203.0.113.5", nullptr},
      {"127.0.0.1", "127.0.0.1 is a loopback address: tested only when network_tests.targets lists it"},
      {"127.255.0.9", "127.255.0.9 is a loopback address: tested only when network_tests.targets lists it"},
      {"::1", "::1 is a loopback address: tested only when network_tests.targets lists it"},
      {"::ffff:127.0.0.1", "127.0.0.1 is a loopback address: tested only when network_tests.targets lists it"},
      {"169.254.169.254", "169.254.169.254 is a link-local address: tested only when network_tests.targets lists it"},
      {"::ffff:169.254.169.254", "169.254.169.254 is a link-local address: tested only when network_tests.targets lists it"},
      {"fe80::1", "fe80::1 is a link-local address: tested only when network_tests.targets lists it"},
      {"febf::1", "febf::1 is a link-local address: tested only when network_tests.targets lists it"},
      {"fec0::1", nullptr},
      {"169.255.0.1", nullptr},
      {"224.0.0.1", "224.0.0.1 is not a unicast address"},
      {"239.255.255.250", "239.255.255.250 is not a unicast address"},
      {"ff02::1", "ff02::1 is not a unicast address"},
      {"255.255.255.255", "255.255.255.255 is not a unicast address"},
      {"0.0.0.0", "0.0.0.0 is not a unicast address"},
      {"0.1.2.3", "0.1.2.3 is not a unicast address"},
      {"::", ":: is not a unicast address"},
      {"::ffff:0.0.0.0", "0.0.0.0 is not a unicast address"},
      {"::ffff:224.0.0.1", "224.0.0.1 is not a unicast address"},
  };
  expectRule(std::nullopt, cases);
}

TEST(TargetRule, WithTargetsOnlyTheListedNetworks) {
  const auto targets = networks({"203.0.113.0/24", "2001:db8::/32", "127.0.0.0/8", "192.0.2.9"});
  const RuleCase cases[] = {
      {"203.0.113.0", nullptr},
      {"203.0.113.255", nullptr},
      {"::ffff:203.0.113.8", nullptr},
      {"2001:db8:ffff::1", nullptr},
      {"127.0.0.1", nullptr},  // loopback, as listed
      {"192.0.2.9", nullptr},
      {"192.0.2.10", "192.0.2.10 is outside the allowed targets (network_tests.targets)"},
      {"203.0.114.1", "203.0.114.1 is outside the allowed targets (network_tests.targets)"},
      {"8.8.8.8", "8.8.8.8 is outside the allowed targets (network_tests.targets)"},
      {"2001:db9::1", "2001:db9::1 is outside the allowed targets (network_tests.targets)"},
      {"::1", "::1 is outside the allowed targets (network_tests.targets)"},
      {"169.254.169.254", "169.254.169.254 is outside the allowed targets (network_tests.targets)"},
      {"::ffff:127.0.0.1", nullptr},
  };
  expectRule(targets, cases);
}

TEST(TargetRule, ListedEverythingStillNeverMulticastOrUnspecified) {
  const auto targets = networks({"0.0.0.0/0", "::/0"});
  const RuleCase cases[] = {
      {"127.0.0.1", nullptr},
      {"169.254.169.254", nullptr},
      {"fe80::1", nullptr},
      {"224.0.0.1", "224.0.0.1 is not a unicast address"},
      {"255.255.255.255", "255.255.255.255 is not a unicast address"},
      {"::", ":: is not a unicast address"},
  };
  expectRule(targets, cases);
}

TEST(TargetRule, AnEmptyListAllowsNothing) {
  const RuleCase cases[] = {
      {"203.0.113.5", "203.0.113.5 is outside the allowed targets (network_tests.targets)"},
  };
  expectRule(std::vector<IpNetwork>{}, cases);
}

TEST(TargetRule, FamiliesDoNotMatchEachOther) {
  // ::/0 is every IPv6 address, and a mapped IPv4 address is judged as IPv4.
  EXPECT_FALSE(contains(parseNetwork("::/0").value(), ip::make_address("203.0.113.1")));
  EXPECT_FALSE(contains(parseNetwork("::/0").value(), ip::make_address("::ffff:203.0.113.1")));
  EXPECT_FALSE(contains(parseNetwork("0.0.0.0/0").value(), ip::make_address("2001:db8::1")));
  EXPECT_TRUE(contains(parseNetwork("0.0.0.0/0").value(), ip::make_address("::ffff:203.0.113.1")));
}

}  // namespace
}  // namespace bv::nettest
