#pragma once
// The configuration record: filled once at startup, read-only afterwards.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// The `tls` mapping: the certificate (its chain after it) and its key, and
// optionally the CA whose certificates clients must present.
struct TLSConf {
  std::string CertFile;
  std::string KeyFile;
  std::string ClientCaFile;  // empty: no client certificate asked for
};

// A network of `network_tests.targets`: an IPv4 address as its first 4
// bytes, or an IPv6 one as all 16, and the prefix length in bits. Bits past
// the prefix are zero. An IPv4-mapped IPv6 network is kept as IPv4.
struct IpNetwork {
  bool V6 = false;
  std::array<std::uint8_t, 16> Bytes{};
  int Prefix = 0;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// The `network_tests` mapping: which tests run for real (off, their routes
// answer the placeholders) and where they may send packets.
struct NetworkTestsConf {
  bool Mtr = false;     // GET /mtr traces the route
  bool Iperf3 = false;  // GET /iperf3 and /iperf3ws run a throughput test
  // Absent: any unicast address but loopback and link-local; present: only
  // these networks.
  std::optional<std::vector<IpNetwork>> Targets;
};

// Mount points /metrics leaves out by default: the kernel's and the device
// nodes' own places, systemd's credentials, the network namespaces that `ip
// netns` and container runtimes bind-mount, and the containers' layers.
inline constexpr std::string_view kDefaultMetricsMountPointsExclude =
    "^/(dev|proc|sys|run/credentials|run/netns|run/docker/netns|var/lib/docker/.+|"
    "var/lib/containers/storage/.+)($|/)";

struct CONF {
  std::int32_t Mode = 0;  // accepted and stored; nothing reads it
  std::string Key;
  std::int32_t Port = 8080;
  bool Metrics = false;  // serve GET /metrics; only the file's `metrics` sets it
  std::optional<TLSConf> Tls;  // absent: the port speaks plain HTTP
  NetworkTestsConf NetworkTests;
  // A regular expression (ECMAScript): /metrics leaves out the mount points
  // it finds; empty leaves none out. Only the file's key sets it.
  std::string MetricsMountPointsExclude{kDefaultMetricsMountPointsExclude};
};

}  // namespace bv
