#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nettest/target_rule.hpp"
#include "startup/config_file.hpp"

namespace bv::startup {
namespace {

// What the command line gave before the file is decoded.
CONF commandLine() { return CONF{1, "cli", 9000, false, std::nullopt, {}}; }

// The record after decoding `yaml` over the command line's values.
CONF decoded(const std::string& yaml) {
  CONF conf = commandLine();
  Status status = decodeConfig(yaml, conf);
  EXPECT_TRUE(status.ok()) << yaml << ": " << (status.ok() ? "" : status.error().message);
  return conf;
}

// The message of a decoding that fails; a failed decoding changes nothing.
std::string failure(const std::string& yaml) {
  CONF conf = commandLine();
  Status status = decodeConfig(yaml, conf);
  EXPECT_FALSE(status.ok()) << yaml;
  const CONF before = commandLine();
  EXPECT_TRUE(conf.Mode == before.Mode && conf.Key == before.Key && conf.Port == before.Port &&
              conf.Metrics == before.Metrics && !conf.Tls && !conf.NetworkTests.Mtr &&
              !conf.NetworkTests.Iperf3 && !conf.NetworkTests.Targets)
      << "a failed decoding changed the record: " << yaml;
  return status.ok() ? "" : status.error().message;
}

// The three scalar fields a text should leave.
struct Want {
  std::int32_t Mode;
  std::string Key;
  std::int32_t Port;
};

struct DecodeCase {
  std::string yaml;
  Want want;
};

void expectDecodes(std::span<const DecodeCase> cases) {
  for (const auto& c : cases) {
    const CONF conf = decoded(c.yaml);
    EXPECT_EQ(conf.Mode, c.want.Mode) << c.yaml;
    EXPECT_EQ(conf.Key, c.want.Key) << c.yaml;
    EXPECT_EQ(conf.Port, c.want.Port) << c.yaml;
  }
}

TEST(DecodeConfig, OverridesOnlyTheKeysPresent) {
  const DecodeCase cases[] = {
      {"", {1, "cli", 9000}},
      {"# only a comment\n\n", {1, "cli", 9000}},
      {"port: 7000\n", {1, "cli", 7000}},
      {"mode: 3\n", {3, "cli", 9000}},
      {"key: secret\nmode: -2\nport: 80\n", {-2, "secret", 80}},
      {"Port: 1\nother: [1, 2]\nkeys: x\n", {1, "cli", 9000}},
      {"port: 1\nport: 2\n", {1, "cli", 2}},
      {"{port: 5, key: k}", {1, "k", 5}},
      {"port: 1\n---\nport: 2\n", {1, "cli", 1}},
      {"port: 1\n---\n[unclosed\n", {1, "cli", 1}},
      {"\"port\": 6\n", {1, "cli", 6}},
  };
  expectDecodes(cases);
}

TEST(DecodeConfig, NullValuesAndNullDocumentsSetZero) {
  const DecodeCase cases[] = {
      {"key:\n", {1, "", 9000}},
      {"key: ~\nmode: null\n", {0, "", 9000}},
      {"port: Null\n", {1, "cli", 0}},
      {"port: NULL\nmode:\n", {0, "cli", 0}},
      {"---\n", {0, "", 0}},
      {"~\n", {0, "", 0}},
      {"null\n", {0, "", 0}},
      {"--- # nothing here\n...\n", {0, "", 0}},
  };
  expectDecodes(cases);
}

TEST(DecodeConfig, ReadsIntegersAndCutsFloats) {
  const struct {
    std::string value;
    std::int32_t port;
  } cases[] = {
      {"8080", 8080},       {"+5", 5},           {"-7", -7},
      {"0x1F90", 8080},     {"-0x10", -16},      {"0o17", 15},
      {"017", 15},          {"0b1010", 10},      {"1_000", 1000},
      {"1__0_", 10},        {"08", 8},           {"8080.9", 8080},
      {"-1.5", -1},         {"1e3", 1000},       {".5", 0},
      {"2147483647", 2147483647},                {"-2147483648", INT32_MIN},
      {"2147483647.9", 2147483647},              {"!!int \"80\"", 80},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded("port: " + c.value + "\n").Port, c.port) << c.value;
}

TEST(DecodeConfig, StoresAnyKeyScalarAsWritten) {
  const struct {
    std::string value;
    std::string key;
  } cases[] = {
      {"0x10", "0x10"},     {"007", "007"},        {"yes", "yes"},
      {"8080.90", "8080.90"}, {"'~'", "~"},        {"\"a\\tb\"", "a\tb"},
      {"|\n  line\n", "line\n"}, {"密钥", "密钥"}, {"a b  c", "a b  c"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded("key: " + c.value + "\n").Key, c.key) << c.value;
}

TEST(DecodeConfig, MergeKeyAppliesTheNamedMappings) {
  const DecodeCase cases[] = {
      {"base: &b\n  port: 7001\n  key: k\n<<: *b\n", {1, "k", 7001}},
      {"<<: {port: 1}\n", {1, "cli", 1}},
      {"base: &b {port: 1}\n<<: *b\nport: 2\n", {1, "cli", 2}},
      {"a: &a {port: 1}\nb: &b {port: 2, mode: 5}\n<<: [*a, *b]\n", {5, "cli", 1}},
      {"a: &a {port: 1, <<: {mode: 4}}\n<<: *a\n", {4, "cli", 1}},
      {"\"<<\": {port: 1}\n", {1, "cli", 9000}},
      {"p: &p 1234\nport: *p\n", {1, "cli", 1234}},
  };
  expectDecodes(cases);
}

// The `tls` mapping: its three files, null turning it off, the top
// level's rules inside it; the files themselves are not looked at here.
TEST(DecodeConfig, ReadsTheTlsMapping) {
  struct TlsCase {
    std::string yaml;
    std::optional<TLSConf> want;
  } cases[] = {
      {"port: 1\n", std::nullopt},
      {"tls:\n  cert_file: /c.pem\n  key_file: /k.pem\n", TLSConf{"/c.pem", "/k.pem", ""}},
      {"tls: {cert_file: c, key_file: k, client_ca_file: ca, other: x}\n", TLSConf{"c", "k", "ca"}},
      {"tls: {}\n", TLSConf{}},
      {"tls: {cert_file: c}\ntls: ~\n", std::nullopt},
      {"t: &t {key_file: k}\ntls: {<<: *t, cert_file: c}\n", TLSConf{"c", "k", ""}},
      {"tls: {cert_file: 1, key_file: true}\n", TLSConf{"1", "true", ""}},
  };
  for (const auto& c : cases) {
    const CONF conf = decoded(c.yaml);
    ASSERT_EQ(conf.Tls.has_value(), c.want.has_value()) << c.yaml;
    if (!c.want) continue;
    EXPECT_EQ(conf.Tls->CertFile, c.want->CertFile) << c.yaml;
    EXPECT_EQ(conf.Tls->KeyFile, c.want->KeyFile) << c.yaml;
    EXPECT_EQ(conf.Tls->ClientCaFile, c.want->ClientCaFile) << c.yaml;
  }
}

struct ErrorCase {
  std::string yaml;
  std::string message;
};

// The `network_tests` mapping: the two switches and the target networks,
// null turning it off again, merge keys as at the top level.
TEST(DecodeConfig, ReadsTheNetworkTestsMapping) {
  struct Want {
    bool mtr;
    bool iperf3;
    std::optional<std::vector<std::string>> targets;
  };
  const std::pair<std::string, Want> cases[] = {
      {"", {false, false, std::nullopt}},
      {"network_tests:\n  mtr: true\n", {true, false, std::nullopt}},
      {"network_tests: {mtr: yes, iperf3: on}\n", {true, true, std::nullopt}},
      {"network_tests:\n  mtr: true\n  targets: [203.0.113.0/24, \"2001:db8::/32\", 192.0.2.7]\n",
       {true, false, std::vector<std::string>{"203.0.113.0/24", "2001:db8::/32", "192.0.2.7/32"}}},
      {"network_tests:\n  targets:\n    - 127.0.0.0/8\n    - ::1\n",
       {false, false, std::vector<std::string>{"127.0.0.0/8", "::1/128"}}},
      {"network_tests: {targets: []}\n", {false, false, std::vector<std::string>{}}},
      {"network_tests: {targets: ~}\n", {false, false, std::nullopt}},
      {"network_tests: {mtr: true, targets: [192.0.2.0/24]}\nnetwork_tests: ~\n",
       {false, false, std::nullopt}},
      {"network_tests: {mtr: true, targets: [192.0.2.0/24]}\nnetwork_tests: {targets: [198.51.100.0/24]}\n",
       {true, false, std::vector<std::string>{"198.51.100.0/24"}}},
      {"n: &n {mtr: true, targets: [192.0.2.0/24]}\nnetwork_tests: {<<: *n, iperf3: true}\n",
       {true, true, std::vector<std::string>{"192.0.2.0/24"}}},
      {"network_tests: {mtr: ~, other: 1}\n", {false, false, std::nullopt}},
  };
  for (const auto& [yaml, want] : cases) {
    const CONF conf = decoded(yaml);
    EXPECT_EQ(conf.NetworkTests.Mtr, want.mtr) << yaml;
    EXPECT_EQ(conf.NetworkTests.Iperf3, want.iperf3) << yaml;
    std::optional<std::vector<std::string>> targets;
    if (conf.NetworkTests.Targets) {
      targets.emplace();
      for (const IpNetwork& network : *conf.NetworkTests.Targets) {
        targets->push_back(nettest::networkText(network));
      }
    }
    EXPECT_EQ(targets, want.targets) << yaml;
  }
}

TEST(DecodeConfig, CollectsTypeErrorsWithTheirLines) {
  const std::string head = "yaml: unmarshal errors:\n  ";
  const ErrorCase cases[] = {
      {"port: \"8080\"\n", head + "line 1: cannot unmarshal !!str `8080` into int"},
      {"port: 12345678901\n", head + "line 1: cannot unmarshal !!int `1234567...` into int"},
      {"port: 2147483648\n", head + "line 1: cannot unmarshal !!int `2147483648` into int"},
      {"port: 18446744073709551615\n", head + "line 1: cannot unmarshal !!int `1844674...` into int"},
      {"port: 3e9\n", head + "line 1: cannot unmarshal !!float `3e9` into int"},
      {"port: .inf\n", head + "line 1: cannot unmarshal !!float `.inf` into int"},
      {"port: abc\n", head + "line 1: cannot unmarshal !!str `abc` into int"},
      {"port: !!str 80\n", head + "line 1: cannot unmarshal !!str `80` into int"},
      {"port: [1]\n", head + "line 1: cannot unmarshal !!seq into int"},
      {"port:\n  a: 1\n", head + "line 2: cannot unmarshal !!map into int"},
      {"key: [a]\n", head + "line 1: cannot unmarshal !!seq into string"},
      {"? [a]\n: 1\n", head + "line 1: cannot unmarshal !!seq into string"},
      {"hello\n", head + "line 1: cannot unmarshal !!str `hello` into CONF"},
      {"\n- 1\n", head + "line 2: cannot unmarshal !!seq into CONF"},
      {"tls: /etc/cert.pem\n", head + "line 1: cannot unmarshal !!str `/etc/ce...` into TLSConf"},
      {"tls: [a]\n", head + "line 1: cannot unmarshal !!seq into TLSConf"},
      {"tls:\n  cert_file: [a]\n", head + "line 2: cannot unmarshal !!seq into string"},
      {"network_tests: true\n", head + "line 1: cannot unmarshal !!bool `true` into NetworkTestsConf"},
      {"network_tests: [mtr]\n", head + "line 1: cannot unmarshal !!seq into NetworkTestsConf"},
      {"network_tests: {mtr: 1}\n", head + "line 1: cannot unmarshal !!int `1` into bool"},
      {"network_tests: {iperf3: \"true\"}\n", head + "line 1: cannot unmarshal !!str `true` into bool"},
      {"network_tests:\n  targets: 203.0.113.0/24\n",
       head + "line 2: cannot unmarshal !!str `203.0.1...` into []string"},
      {"network_tests:\n  targets: {a: 1}\n", head + "line 2: cannot unmarshal !!map into []string"},
      {"network_tests:\n  targets: [[192.0.2.0/24]]\n",
       head + "line 2: cannot unmarshal !!seq into string"},
      {"network_tests:\n  mtr: true\n  targets:\n    - 192.0.2.0/24\n    - 192.0.2.0/33\n",
       head + "line 5: network_tests.targets: `192.0.2.0/33`: prefix length `33` is not a number from 0 to 32"},
      {"network_tests:\n  targets: [db.example.org, 10.0.0.0/8]\n",
       head + "line 2: network_tests.targets: `db.example.org` is not an IP address or network"},
      {"mode: true\nkey: k\n# note\nport: \"1\"\n",
       head + "line 1: cannot unmarshal !!bool `true` into int\n"
              "  line 4: cannot unmarshal !!str `1` into int"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.yaml), c.message);
}

TEST(DecodeConfig, RefusesEveryBooleanWordAsANumber) {
  for (std::string word : {"y", "yes", "true", "on", "n", "no", "false", "off"}) {
    std::string capital = word;
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    std::string upper;
    for (char c : word) upper.push_back(static_cast<char>(c - 'a' + 'A'));
    for (const std::string& form : {word, capital, upper}) {
      EXPECT_EQ(failure("mode: " + form + "\n"),
                "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `" + form + "` into int");
    }
  }
}

TEST(DecodeConfig, ReadsMetricsAsABoolean) {
  const struct {
    std::string yaml;
    bool metrics;
  } cases[] = {
      {"port: 1\n", false},          {"metrics: true\n", true},   {"metrics: yes\n", true},
      {"metrics: On\n", true},        {"metrics: Y\n", true},      {"metrics: false\n", false},
      {"metrics: off\n", false},      {"metrics: NO\n", false},    {"metrics:\n", false},
      {"metrics: !!bool true\n", true}, {"Metrics: true\n", false},
      {"metrics: true\nmetrics: false\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.yaml).Metrics, c.metrics) << c.yaml;
  // A null document empties the whole record, the switch included.
  CONF conf = commandLine();
  conf.Metrics = true;
  ASSERT_TRUE(decodeConfig("~\n", conf).ok());
  EXPECT_FALSE(conf.Metrics);
}

TEST(DecodeConfig, RefusesMetricsOfAnotherType) {
  const std::string head = "yaml: unmarshal errors:\n  ";
  const ErrorCase cases[] = {
      {"metrics: \"true\"\n", head + "line 1: cannot unmarshal !!str `true` into bool"},
      {"metrics: 1\n", head + "line 1: cannot unmarshal !!int `1` into bool"},
      {"metrics: enabled\n", head + "line 1: cannot unmarshal !!str `enabled` into bool"},
      {"metrics: [true]\n", head + "line 1: cannot unmarshal !!seq into bool"},
      {"metrics:\n  on: 1\n", head + "line 2: cannot unmarshal !!map into bool"},
      {"metrics: 1.0\nport: x\n",
       head + "line 1: cannot unmarshal !!float `1.0` into bool\n"
              "  line 2: cannot unmarshal !!str `x` into int"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.yaml), c.message);
}

TEST(DecodeConfig, ReadsTheMountPointsPatternAsAString) {
  const struct {
    std::string yaml;
    std::string pattern;
  } cases[] = {
      {"port: 1\n", std::string(kDefaultMetricsMountPointsExclude)},
      {"metrics_mount_points_exclude: ^/mnt/\n", "^/mnt/"},
      {"metrics_mount_points_exclude: '^/(srv|mnt)($|/)'\n", "^/(srv|mnt)($|/)"},
      {"metrics_mount_points_exclude: \"\"\n", ""},
      {"metrics_mount_points_exclude:\n", ""},
      {"metrics_mount_points_exclude: 2024\n", "2024"},
  };
  for (const auto& c : cases) {
    CONF conf = commandLine();
    Status status = decodeConfig(c.yaml, conf);
    ASSERT_TRUE(status.ok()) << c.yaml << ": " << status.error().message;
    EXPECT_EQ(conf.MetricsMountPointsExclude, c.pattern) << c.yaml;
  }
}

TEST(DecodeConfig, RefusesAMountPointsPatternThatDoesNotCompile) {
  const std::string head = "yaml: unmarshal errors:\n  ";
  const ErrorCase cases[] = {
      {"metrics_mount_points_exclude: [a]\n", head + "line 1: cannot unmarshal !!seq into string"},
      {"port: 1\nmetrics_mount_points_exclude: '^/(dev'\n",
       head + "line 2: cannot compile `^/(dev` as a regular expression: " +
           "Mismatched '(' and ')' in regular expression"},
      {"metrics_mount_points_exclude: '^/data{2,1}$'\nport: x\n",
       head + "line 1: cannot compile `^/data{...` as a regular expression: " +
           "Invalid range in '{}' in regular expression\n" +
           "  line 2: cannot unmarshal !!str `x` into int"},
  };
  for (const auto& c : cases) {
    CONF conf = commandLine();
    Status status = decodeConfig(c.yaml, conf);
    ASSERT_FALSE(status.ok()) << c.yaml;
    EXPECT_EQ(status.error().message, c.message);
    EXPECT_EQ(conf.MetricsMountPointsExclude, kDefaultMetricsMountPointsExclude)
        << "a failed decoding changes nothing: " << c.yaml;
  }
}

TEST(DecodeConfig, ReportsSyntaxAndStructureErrors) {
  const ErrorCase cases[] = {
      {"port: 1\nkey: a: b\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"port: [1\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"port: *nope\n", "yaml: unknown anchor 'nope' referenced"},
      {"<<: 1\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"<<: [{port: 1}, 2]\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"--- &a\nport: 1\n<<: *a\n", "yaml: anchor 'a' value contains itself"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.yaml), c.message);
}

}  // namespace
}  // namespace bv::startup
