// GET /metrics as a scraper meets it: off unless the configuration file
// turns it on, the key in any of its three places, the text that Debian's
// promtool accepts, and label values from an awkward mount table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent.hpp"
#include "fixture_host.hpp"
#include "unit/support/skip.hpp"

namespace blackbox {
namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

TEST(MetricsOff, MetricsIsAnUnknownPathWithoutTheSwitch) {
  TempTree files;
  files.write("agent.yaml", "key: k\nmetrics: false\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"-key", "k"},
                                        std::vector<std::string>{"-c", files.path("agent.yaml")}}) {
    int port = freePort();
    args.insert(args.end(), {"-port", std::to_string(port)});
    Agent agent(args);
    ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();
    for (const char* target : {"/metrics", "/metrics/", "/metrics?key=k"}) {
      HttpAnswer answer = get(port, target, {"Authorization: Bearer k"});
      EXPECT_EQ(answer.status, 404) << target;
      EXPECT_EQ(answer.header("content-type"), "text/plain") << target;
      EXPECT_EQ(answer.body, "404 page not found") << target;
    }
    EXPECT_EQ(agent.out().find("密钥: ["), std::string::npos) << "no key check ran";
  }
}

class MetricsOn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mount points with a blank, a backslash and a line feed, as the kernel
    // escapes them in mountinfo; an interface name with a double quote.
    host_.tree().mkdir("mnt/my disk\\b");
    host_.tree().mkdir("mnt/two\nlines");
    const std::string mnt = host_.tree().path("mnt");
    host_.tree().write("proc/1/mountinfo",
                       "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                       "22 21 0:5 / /proc rw - proc proc rw\n"
                       "23 21 8:2 / " + mnt + "/my\\040disk\\134b rw - ext4 /dev/sdb1 rw\n"
                       "24 21 8:3 / " + mnt + "/two\\012lines rw - xfs /dev/sdc1 rw\n"
                       "25 21 0:40 / /nonexistent-brisvane-mount rw - nfs4 srv:/x rw\n");
    host_.tree().write("proc/net/dev",
                       "Inter-|   Receive   |  Transmit\n"
                       " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
                       "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
                       "we\"ird\\: 5000 50 0 0 0 0 0 0 3000 30 0 0 0 0 0 0\n");
    files_.write("agent.yaml", "key: \"a b\"\nmetrics: true\nport: " + std::to_string(port_) + "\n");
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"-c", files_.path("agent.yaml")},
                                     host_.env());
    ASSERT_TRUE(agent_->waitUntilListening(port_)) << agent_->err();
  }

  FixtureHost host_;
  TempTree files_;
  int port_ = freePort();
  std::unique_ptr<Agent> agent_;
};

TEST_F(MetricsOn, TheKeyPassesAsHeaderQueryOrBearerTokenWithoutALine) {
  const std::pair<std::string, std::vector<std::string>> passing[] = {
      {"/metrics", {"Authorization: Bearer a b"}},
      {"/metrics", {"authorization: bearer a b"}},
      {"/metrics", {"key: a b"}},
      {"/metrics?key=a+b", {}},
      {"/metrics?key=a+b", {"Authorization: Bearer wrong"}},
  };
  for (const auto& [target, headers] : passing) {
    HttpAnswer answer = get(port_, target, headers);
    EXPECT_EQ(answer.status, 200) << target << " " << (headers.empty() ? "" : headers[0]);
    EXPECT_EQ(answer.header("content-type"), kContentType);
  }
  EXPECT_EQ(agent_->out().find("密钥: ["), std::string::npos) << agent_->out();
}

TEST_F(MetricsOn, AWrongKeyIsRefusedWithItsMaskedLine) {
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"Authorization: Bearer a"}, "请求密钥: [], 查询密钥: [], Bearer密钥: [***], 配置密钥: [***]\n"},
      {{"Authorization: Basic YTpi"}, "请求密钥: [], 查询密钥: [], Bearer密钥: [], 配置密钥: [***]\n"},
      {{"key: A b"}, "请求密钥: [***], 查询密钥: [], Bearer密钥: [], 配置密钥: [***]\n"},
  };
  for (const auto& [headers, line] : refused) {
    HttpAnswer answer = get(port_, "/metrics", headers);
    EXPECT_EQ(answer.status, 500) << headers[0];
    EXPECT_EQ(answer.body, "{\"data\":\"Api key Incorrect\",\"success\":false}");
    EXPECT_NE(agent_->out().find(line), std::string::npos) << agent_->out();
  }
  EXPECT_EQ(agent_->out().find("YTpi"), std::string::npos);
  EXPECT_EQ(agent_->out().find("A b"), std::string::npos);
}

TEST_F(MetricsOn, TrailingSlashRedirectsAsForTheOtherRoutes) {
  HttpAnswer answer = get(port_, "/metrics/?key=a+b");
  EXPECT_EQ(answer.status, 301);
  EXPECT_EQ(answer.header("location"), "/metrics?key=a+b");
}

// The lines of `text` that start with `prefix`.
std::string linesStarting(const std::string& text, std::string_view prefix) {
  std::string picked;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with(prefix)) picked.append(line).append("\n");
    start = end + 1;
  }
  return picked;
}

TEST_F(MetricsOn, RawCountersAndEscapedLabelsFromTheHost) {
  HttpAnswer answer = get(port_, "/metrics", {"Authorization: Bearer a b"});
  ASSERT_EQ(answer.status, 200);
  const std::string mnt = host_.tree().path("mnt");
  EXPECT_EQ(linesStarting(answer.body, "brisvane_cpu_seconds_total{cpu=\"0\""),
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"user\"} 0.5\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"nice\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"system\"} 0.5\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 4\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"iowait\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"irq\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"softirq\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"steal\"} 0\n");
  EXPECT_EQ(linesStarting(answer.body, "brisvane_network_receive"),
            "brisvane_network_receive_bytes_total{interface=\"lo\"} 1000\n"
            "brisvane_network_receive_bytes_total{interface=\"we\\\"ird\\\\\"} 5000\n");
  EXPECT_EQ(linesStarting(answer.body, "brisvane_memory_total"),
            "brisvane_memory_total_bytes 4194304\n");
  EXPECT_EQ(linesStarting(answer.body, "brisvane_boot"), "brisvane_boot_time_seconds 1700000000\n");
  EXPECT_EQ(linesStarting(answer.body, "brisvane_processes"), "brisvane_processes 2\n");
  EXPECT_EQ(linesStarting(answer.body, "brisvane_filesystem_reading_success"),
            "brisvane_filesystem_reading_success{device=\"/dev/sda1\",fstype=\"ext4\",mountpoint=\"/\"} 1\n"
            "brisvane_filesystem_reading_success{device=\"/dev/sdb1\",fstype=\"ext4\",mountpoint=\"" +
                mnt + "/my disk\\\\b\"} 1\n"
            "brisvane_filesystem_reading_success{device=\"/dev/sdc1\",fstype=\"xfs\",mountpoint=\"" +
                mnt + "/two\\nlines\"} 1\n"
            "brisvane_filesystem_reading_success{device=\"srv:/x\",fstype=\"nfs4\","
            "mountpoint=\"/nonexistent-brisvane-mount\"} 0\n");
  for (std::string_view reading : {"cpu", "network", "memory", "swap", "host", "root_filesystem",
                                   "filesystems"}) {
    std::string line = "brisvane_reading_success{reading=\"" + std::string(reading) + "\"} 1\n";
    EXPECT_NE(answer.body.find(line), std::string::npos) << line << answer.body;
  }
}

// Debian's own checker of the format (package prometheus), as CI installs it.
TEST_F(MetricsOn, PromtoolFindsNothingToReport) {
  if (std::system("command -v promtool > /dev/null") != 0) BV_SKIP("promtool not installed");
  HttpAnswer answer = get(port_, "/metrics", {"Authorization: Bearer a b"});
  ASSERT_EQ(answer.status, 200);
  files_.write("scrape.txt", answer.body);
  const std::string report = files_.path("report.txt");
  const std::string command =
      "promtool check metrics < '" + files_.path("scrape.txt") + "' > '" + report + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string said = slurp(report);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace blackbox
