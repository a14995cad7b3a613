// GET /metrics as a scraper meets it: off unless the configuration file
// turns it on, the key in any of its three places, the text that Debian's
// promtool accepts, gzip for a client that asks (curl --compressed), label
// values from an awkward mount table, and the mount points left out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent.hpp"
#include "fixture_host.hpp"
#include "unit/support/processes.hpp"
#include "unit/support/skip.hpp"

namespace blackbox {
namespace {

// Checks /metrics against a made-up host whose files hold known figures. writeReadingFiles
// supplies the counters, and MetricsOn adds mounts and interfaces with awkward names before it
// starts an agent with the key "a b". Tests then scrape over HTTP and use linesStarting to cut out
// the lines with one prefix, so a missing, extra or misplaced line fails the comparison. The tests
// outside the fixture start their own agents, because each needs a different configuration.
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

TEST(MetricsOff, MetricsIsAnUnknownPathWithoutTheSwitch) {
  TempTree files;
  files.write("agent.yaml", "key: k\nmetrics: false\n");
  // The switch is missing in two ways: no configuration file at all, and a file that says false.
  // Both agents have the key k, and the requests carry it, so a 404 cannot come from a wrong key.
  for (std::vector<std::string> args : {std::vector<std::string>{"-key", "k"},
                                        std::vector<std::string>{"-c", files.path("agent.yaml")}}) {
    int port = freePort();
    args.insert(args.end(), {"-port", std::to_string(port)});
    Agent agent(args);
    ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();
    // /metrics/ must be a 404 as well. A redirect, as the registered route gives, would reveal
    // that the path is known.
    for (const char* target : {"/metrics", "/metrics/", "/metrics?key=k"}) {
      HttpAnswer answer = get(port, target, {"Authorization: Bearer k"});
      EXPECT_EQ(answer.status, 404) << target;
      EXPECT_EQ(answer.header("content-type"), "text/plain") << target;
      EXPECT_EQ(answer.body, "404 page not found") << target;
    }
    // This piece of text is common to the diagnostic lines of the key check, whatever their
    // labels, so its absence covers them all.
    EXPECT_EQ(agent.out().find("密钥: ["), std::string::npos) << "no key check ran";
  }
}

// The files of every reading, with values to find in the text again.
void writeReadingFiles(const TempTree& tree) {
  // The cpu figures are clock ticks, 100 to the second: cpu0's 50 user ticks come back as 0.5 and
  // its 400 idle ticks as 4. The processes line counts forks since boot, not the processes alive
  // now.
  tree.write("proc/stat",
             "cpu  100 0 100 800 0 0 0 0 0 0\n"
             "cpu0 50 0 50 400 0 0 0 0 0 0\n"
             "intr 1\nctxt 763713\nbtime 1700000000\nprocesses 17689\n"
             "procs_running 3\nprocs_blocked 1\n");
  tree.write("proc/loadavg", "2.34 1.64 0.98 3/141 17685\n");
  tree.write("proc/vmstat", "pswpin 3\npswpout 4\npgfault 5\npgmajfault 6\n");
  // Reads of sda are 9306 sectors of 512 bytes, which makes 4764672 bytes, and took 58 ms, which
  // makes 0.058 seconds. sda1 and loop0 are there to be left out.
  tree.write("proc/diskstats",
             "   8       0 sda 146 7 9306 58 2000 30 40000 900 2 1100 1300 0 0 0 0 50 20\n"
             "   8       1 sda1 1 2 3 4 5 6 7 8 9 10 11 0 0 0 0 0 0\n"
             "   7       0 loop0 1 2 3 4 5 6 7 8 9 10 11 0 0 0 0 0 0\n");
  // The totals are microseconds. "some" becomes the waiting seconds, 1500000 giving 1.5, and
  // "full" the stalled seconds, 250000 giving 0.25.
  for (const char* resource : {"cpu", "memory", "io"}) {
    tree.write(std::string("proc/pressure/") + resource,
               "some avg10=0.00 avg60=0.00 avg300=0.00 total=1500000\n"
               "full avg10=0.00 avg60=0.00 avg300=0.00 total=250000\n");
  }
}

class MetricsOn : public ::testing::Test {
 protected:
  void SetUp() override {
    writeReadingFiles(host_.tree());
    // Mount points with a blank, a backslash and a line feed, as the kernel
    // escapes them in mountinfo (one read-only, its source escaped too); an
    // interface name with a double quote. /dev/pts and the namespace's bind
    // mount are left out by the default pattern.
    host_.tree().mkdir("mnt/my disk\\b");
    // These directories have to exist under their unescaped names, because the agent must decode
    // the table's octal escapes before it can measure the mounts. /nonexistent-brisvane-mount gets
    // no directory on purpose, so that one reading fails.
    host_.tree().mkdir("mnt/two\nlines");
    const std::string mnt = host_.tree().path("mnt");
    host_.tree().write("proc/1/mountinfo",
                       "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                       "22 21 0:5 / /proc rw - proc proc rw\n"
                       "23 21 8:2 / " + mnt + "/my\\040disk\\134b ro,relatime - ext4 "
                       "/dev/disk\\040one rw\n"
                       "24 21 8:3 / " + mnt + "/two\\012lines rw - xfs /dev/sdc1 rw\n"
                       "25 21 0:40 / /nonexistent-brisvane-mount rw - nfs4 srv:/x rw\n"
                       "26 21 0:24 / /dev/pts rw - devpts devpts rw\n"
                       "27 21 0:4 net:[4026532] /run/netns/brisvane-lab rw - ext4 /dev/sda1 rw\n");
    host_.tree().write("proc/net/dev",
                       "Inter-|   Receive   |  Transmit\n"
                       " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
                       "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
                       "we\"ird\\: 5000 50 1 2 0 0 0 0 3000 30 3 4 0 0 0 0\n");
    // The port goes into the file because this agent is started with -c alone.
    files_.write("agent.yaml", "key: \"a b\"\nmetrics: true\nport: " + std::to_string(port_) + "\n");
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"-c", files_.path("agent.yaml")},
                                     host_.env());
    ASSERT_TRUE(agent_->waitUntilListening(port_)) << agent_->err();
  }

  FixtureHost host_;
  TempTree files_;
  // Chosen when the fixture is built, since SetUp writes it into the configuration before the
  // agent starts.
  int port_ = freePort();
  std::unique_ptr<Agent> agent_;
};

TEST_F(MetricsOn, TheKeyPassesAsHeaderQueryOrBearerTokenWithoutALine) {
  // The scheme name Bearer may be in any case. The last entry pairs a wrong token with the right
  // query key: one right key among the three places is enough.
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
  // A passed check prints nothing here, unlike the other routes, which write their line for
  // accepted requests too.
  EXPECT_EQ(agent_->out().find("密钥: ["), std::string::npos) << agent_->out();
}

TEST_F(MetricsOn, AWrongKeyIsRefusedWithItsMaskedLine) {
  // The first key is only the beginning of the right one, and the third differs in case. Basic
  // credentials are not a bearer token, so that field stays empty instead of masked. The three
  // lines differ from each other, so the line of an earlier request cannot satisfy a later check.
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
  // Credentials of a scheme the agent does not use must stay out of the output too.
  EXPECT_EQ(agent_->out().find("YTpi"), std::string::npos);
  EXPECT_EQ(agent_->out().find("A b"), std::string::npos);
}

TEST_F(MetricsOn, TrailingSlashRedirectsAsForTheOtherRoutes) {
  HttpAnswer answer = get(port_, "/metrics/?key=a+b");
  EXPECT_EQ(answer.status, 301);
  // The query is carried over still encoded, so a client that follows the redirect arrives with
  // its key intact.
  EXPECT_EQ(answer.header("location"), "/metrics?key=a+b");
}

using bv::testsupport::linesStarting;

TEST_F(MetricsOn, RawCountersAndEscapedLabelsFromTheHost) {
  HttpAnswer answer = get(port_, "/metrics", {"Authorization: Bearer a b"});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-encoding"), "") << "not asked for";
  // Vary is sent with the uncompressed text as well, so that a cache keeps the plain and the gzip
  // form apart.
  EXPECT_EQ(answer.header("vary"), "Accept-Encoding");
  const std::string mnt = host_.tree().path("mnt");
  // Eight modes for the ten columns of the file: the last two, guest and guest_nice, get no line,
  // as the kernel already counts them in user and nice.
  EXPECT_EQ(linesStarting(answer.body, "brisvane_cpu_seconds_total{cpu=\"0\""),
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"user\"} 0.5\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"nice\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"system\"} 0.5\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 4\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"iowait\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"irq\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"softirq\"} 0\n"
            "brisvane_cpu_seconds_total{cpu=\"0\",mode=\"steal\"} 0\n");
  // The prefix takes in all the receive families at once, so their order and the order of the
  // interfaces are checked along with the values.
  EXPECT_EQ(linesStarting(answer.body, "brisvane_network_receive"),
            "brisvane_network_receive_bytes_total{device=\"lo\"} 1000\n"
            "brisvane_network_receive_bytes_total{device=\"we\\\"ird\\\\\"} 5000\n"
            "brisvane_network_receive_packets_total{device=\"lo\"} 10\n"
            "brisvane_network_receive_packets_total{device=\"we\\\"ird\\\\\"} 50\n"
            "brisvane_network_receive_errs_total{device=\"lo\"} 0\n"
            "brisvane_network_receive_errs_total{device=\"we\\\"ird\\\\\"} 1\n"
            "brisvane_network_receive_drop_total{device=\"lo\"} 0\n"
            "brisvane_network_receive_drop_total{device=\"we\\\"ird\\\\\"} 2\n");
  EXPECT_EQ(linesStarting(answer.body, "brisvane_memory_total"),
            "brisvane_memory_total_bytes 4194304\n");
  // brisvane_forks_total is the processes line of proc/stat, 17689, while brisvane_processes is
  // the number of processes on the made-up host, 2.
  const std::pair<std::string, std::string> singles[] = {
      {"brisvane_context_switches_total", "763713"}, {"brisvane_forks_total", "17689"},
      {"brisvane_procs_running", "3"},               {"brisvane_procs_blocked", "1"},
      {"brisvane_load1", "2.34"},                    {"brisvane_load15", "0.98"},
      {"brisvane_vmstat_pswpin_total", "3"},         {"brisvane_vmstat_pgmajfault_total", "6"},
      {"brisvane_pressure_cpu_waiting_seconds_total", "1.5"},
      {"brisvane_pressure_io_stalled_seconds_total", "0.25"},
      {"brisvane_boot_time_seconds", "1700000000"},  {"brisvane_processes", "2"},
  };
  for (const auto& [name, value] : singles) {
    // The blank after the name keeps longer names out: without it brisvane_load1 would also match
    // the line of brisvane_load15.
    EXPECT_EQ(linesStarting(answer.body, name + " "), name + " " + value + "\n");
  }
  // The whole disk only: its partition and the loop device are left out.
  EXPECT_EQ(linesStarting(answer.body, "brisvane_disk_read_"),
            "brisvane_disk_read_bytes_total{device=\"sda\"} 4764672\n"
            "brisvane_disk_read_time_seconds_total{device=\"sda\"} 0.058\n");
  // No /dev/pts (no size), no /proc (pseudo), no /run/netns (the pattern).
  EXPECT_EQ(linesStarting(answer.body, "brisvane_filesystem_reading_success"),
            "brisvane_filesystem_reading_success{device=\"/dev/sda1\",fstype=\"ext4\",mountpoint=\"/\"} 1\n"
            "brisvane_filesystem_reading_success{device=\"/dev/disk one\",fstype=\"ext4\",mountpoint=\"" +
                mnt + "/my disk\\\\b\"} 1\n"
            "brisvane_filesystem_reading_success{device=\"/dev/sdc1\",fstype=\"xfs\",mountpoint=\"" +
                mnt + "/two\\nlines\"} 1\n"
            "brisvane_filesystem_reading_success{device=\"srv:/x\",fstype=\"nfs4\","
            "mountpoint=\"/nonexistent-brisvane-mount\"} 0\n");
  // The nfs4 mount has no line here because its reading failed. The 1 comes from the ro option of
  // "my disk\b".
  EXPECT_EQ(linesStarting(answer.body, "brisvane_filesystem_readonly"),
            "brisvane_filesystem_readonly{device=\"/dev/sda1\",fstype=\"ext4\",mountpoint=\"/\"} 0\n"
            "brisvane_filesystem_readonly{device=\"/dev/disk one\",fstype=\"ext4\",mountpoint=\"" +
                mnt + "/my disk\\\\b\"} 1\n"
            "brisvane_filesystem_readonly{device=\"/dev/sdc1\",fstype=\"xfs\",mountpoint=\"" +
                mnt + "/two\\nlines\"} 0\n");
  // "filesystems" is 1 although one of the mounts failed: that failure shows only in the mount's
  // own line.
  for (std::string_view reading :
       {"cpu", "kernel_activity", "load_average", "network", "memory", "swap", "vmstat",
        "disk_io", "pressure", "host", "root_filesystem", "filesystems"}) {
    std::string line = "brisvane_reading_success{reading=\"" + std::string(reading) + "\"} 1\n";
    EXPECT_NE(answer.body.find(line), std::string::npos) << line << answer.body;
  }
}

// /stat keeps its zeros for a missing meminfo; /metrics says it read nothing.
TEST_F(MetricsOn, UnreadableFilesShowAsFailedReadings) {
  // The files go away while the agent runs, so this also shows that they are read again for a
  // scrape. Of the pressure files only io is removed.
  for (const char* file : {"proc/meminfo", "proc/loadavg", "proc/vmstat", "proc/diskstats",
                           "proc/pressure/io"}) {
    std::filesystem::remove(host_.tree().path(file));
  }
  HttpAnswer answer = get(port_, "/metrics", {"Authorization: Bearer a b"});
  ASSERT_EQ(answer.status, 200);
  for (std::string_view reading : {"memory", "load_average", "vmstat", "disk_io", "pressure"}) {
    std::string line = "brisvane_reading_success{reading=\"" + std::string(reading) + "\"} 0\n";
    EXPECT_NE(answer.body.find(line), std::string::npos) << line << answer.body;
  }
  for (std::string_view family : {"brisvane_memory_", "brisvane_load", "brisvane_vmstat_",
                                  "brisvane_disk_", "brisvane_pressure_"}) {
    // A failed reading leaves out its whole family instead of showing zeros. For pressure that
    // includes cpu and memory, whose files are still there.
    EXPECT_EQ(linesStarting(answer.body, family), "") << family;
  }
  // Swap does not depend on meminfo, so its reading still succeeds.
  EXPECT_NE(answer.body.find("brisvane_reading_success{reading=\"swap\"} 1\n"), std::string::npos);

  // One missing file is a failure and shows as 0; a missing directory means the kernel has no such
  // feature, and then even the success line is left out.
  std::filesystem::remove_all(host_.tree().path("proc/pressure"));
  answer = get(port_, "/metrics", {"Authorization: Bearer a b"});
  EXPECT_EQ(linesStarting(answer.body, "brisvane_reading_success{reading=\"pressure\""), "")
      << "a kernel without pressure stall information has no such reading";

  host_.startTicking();  // for the busy fractions of /stat's window
  answer = get(port_, "/stat", {"key: a b"});
  ASSERT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("\"virtual\":{\"total\":0,"), std::string::npos) << answer.body;
}

// What curl --compressed (and Prometheus) ask for: gzip, read back whole.
TEST_F(MetricsOn, GzipWhenAskedAndTheSameTextReadBack) {
  if (std::system("command -v curl > /dev/null") != 0) BV_SKIP("curl not installed");
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/metrics";
  // curl unpacks the body before it writes body.txt, while head.txt keeps the headers as sent. Its
  // error text goes to a file so that a failed run can show it.
  const std::string command = "curl -sS --compressed -H 'Authorization: Bearer a b' -D '" +
                              files_.path("head.txt") + "' -o '" + files_.path("body.txt") +
                              "' '" + url + "' 2> '" + files_.path("curl.err") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << slurp(files_.path("curl.err"));
  HttpAnswer head = parseAnswer(slurp(files_.path("head.txt")) + "\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-encoding"), "gzip");
  EXPECT_EQ(head.header("vary"), "Accept-Encoding");
  EXPECT_EQ(head.header("content-type"), kContentType);
  const std::string body = slurp(files_.path("body.txt"));
  // Content-Length counts the bytes sent, so it is the compressed size, to be held against the
  // unpacked text in body.txt.
  const size_t compressed = std::stoul(head.header("content-length"));
  EXPECT_LT(compressed, body.size() / 3) << "the text repeats itself a lot";
  HttpAnswer plain = get(port_, "/metrics", {"Authorization: Bearer a b"});
  // Only families whose figures come from fixed files are compared, since the two texts stem from
  // separate scrapes and other values may have moved in between.
  EXPECT_EQ(linesStarting(body, "brisvane_network"), linesStarting(plain.body, "brisvane_network"));
  EXPECT_EQ(linesStarting(body, "brisvane_disk"), linesStarting(plain.body, "brisvane_disk"));
  // The first family's help line and the final line feed show that neither end of the text was
  // lost in packing.
  EXPECT_TRUE(body.starts_with("# HELP brisvane_build_info ")) << body.substr(0, 200);
  EXPECT_TRUE(body.ends_with("\n"));

  // HEAD is answered as on every route, which are GET only: a 404 head, its
  // length that of the text it does not carry, nothing compressed.
  const std::string headOnly = exchange(port_,
      "HEAD /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a b\r\n"
      "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  const size_t end = headOnly.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << headOnly;
  EXPECT_EQ(headOnly.size(), end + 4) << "no body after the head";
  HttpAnswer headAnswer = parseAnswer(headOnly);
  EXPECT_EQ(headAnswer.status, 404);
  EXPECT_EQ(headAnswer.header("content-encoding"), "");
  // 18 is the length of "404 page not found".
  EXPECT_EQ(headAnswer.header("content-length"), "18");

  // A client that refuses gzip gets the text as it is.
  HttpAnswer refused = get(port_, "/metrics",
                           {"Authorization: Bearer a b", "Accept-Encoding: gzip;q=0, identity"});
  // q=0 means that gzip is not acceptable, so finding the word gzip in the header is not enough to
  // compress.
  EXPECT_EQ(refused.header("content-encoding"), "");
  EXPECT_TRUE(refused.body.starts_with("# HELP brisvane_build_info "));
}

// The other routes' answers stay as they were, asked for gzip or not.
TEST_F(MetricsOn, OtherRoutesAreNeverCompressed) {
  for (const char* target : {"/stat", "/mtr", "/nowhere"}) {
    HttpAnswer answer = get(port_, target, {"key: a b", "Accept-Encoding: gzip"});
    EXPECT_EQ(answer.header("content-encoding"), "") << target;
    // These answers do not depend on Accept-Encoding, so they must not claim to vary with it.
    EXPECT_EQ(answer.header("vary"), "") << target;
  }
}

// The mount-point pattern: the default, another, and none at all. With any
// of them a mount of no size (/proc, whatever type the table claims) is left
// out, as /stat leaves it out.
TEST(MetricsMountPoints, ThePatternLeavesOutWhatItFinds) {
  struct Case {
    const char* setting;  // the configuration line, "" for none
    std::vector<std::string> mountPoints;
  };
  // The default hides /run/netns/lab. A pattern of one's own replaces the default and does not add
  // to it, so that mount reappears in the other cases. '^/srv/' is tied to the start of the path,
  // while data matches anywhere in it and so removes /nonexistent-brisvane-x/data. The third case
  // switches the pattern off and gets all four.
  const Case cases[] = {
      {"", {"/", "/srv/a", "/nonexistent-brisvane-x/data"}},
      {"metrics_mount_points_exclude: '^/srv/'\n",
       {"/", "/run/netns/lab", "/nonexistent-brisvane-x/data"}},
      {"metrics_mount_points_exclude: ''\n",
       {"/", "/run/netns/lab", "/srv/a", "/nonexistent-brisvane-x/data"}},
      {"metrics_mount_points_exclude: data\n", {"/", "/run/netns/lab", "/srv/a"}},
  };
  for (const auto& c : cases) {
    FixtureHost host;
    host.tree().write("proc/1/mountinfo",
                      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                      "22 21 0:4 / /run/netns/lab rw - ext4 /dev/sda1 rw\n"
                      "23 21 8:2 / /srv/a rw - ext4 /dev/sdb1 rw\n"
                      "24 21 8:3 / /nonexistent-brisvane-x/data rw - xfs /dev/sdc1 rw\n"
                      "25 21 0:24 / /proc rw - devpts devpts rw\n");
    TempTree files;
    const int port = freePort();
    // The setting comes last and brings its own line feed, so the case without one leaves the file
    // well formed.
    files.write("agent.yaml", "key: k\nmetrics: true\nport: " + std::to_string(port) + "\n" +
                                  c.setting);
    Agent agent({"-c", files.path("agent.yaml")}, host.env());
    ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();
    HttpAnswer answer = get(port, "/metrics?key=k");
    ASSERT_EQ(answer.status, 200) << c.setting;
    std::vector<std::string> shown;
    // This family has a line for a listed mount whether or not it could be measured, so the mount
    // points need not exist on the machine that runs the test.
    const std::string success = linesStarting(answer.body, "brisvane_filesystem_reading_success");
    for (size_t at = success.find("mountpoint=\""); at != std::string::npos;
         at = success.find("mountpoint=\"", at + 1)) {
      // 12 is the length of mountpoint=" and the value runs up to the next quote. That is enough
      // here because none of these mount points contains a quote to be escaped.
      const size_t start = at + 12;
      shown.push_back(success.substr(start, success.find('"', start) - start));
    }
    EXPECT_EQ(shown, c.mountPoints) << c.setting;
  }
}

// Debian's own checker of the format (package prometheus), as CI installs it.
TEST_F(MetricsOn, PromtoolFindsNothingToReport) {
  if (std::system("command -v promtool > /dev/null") != 0) BV_SKIP("promtool not installed");
  HttpAnswer answer = get(port_, "/metrics", {"Authorization: Bearer a b"});
  ASSERT_EQ(answer.status, 200);
  files_.write("scrape.txt", answer.body);
  const std::string report = files_.path("report.txt");
  // The order of the redirections matters: 2>&1 has to follow the file, or the complaints on
  // standard error would miss the report.
  const std::string command =
      "promtool check metrics < '" + files_.path("scrape.txt") + "' > '" + report + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string said = slurp(report);
  EXPECT_EQ(status, 0) << said;
  // Silence is required besides the exit status, so that a remark fails the test even if promtool
  // ends with 0.
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace blackbox
