/*
 * Checks the host record put together from all the single readings. The fixture plants a plain
 * Alpine host in temporary roots and a FakeSystem answers uname, sysinfo and commands; each test
 * then changes one side and reads the record anew. Errors in most readings end the whole record,
 * while a failed host name has a fallback. CountProcesses is also tested alone at the end.
 */
#include "sysreadings/host/host.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/sysreadings/host/host_test_support.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/host/virtualization.hpp"

namespace bv::sys {
namespace {

using hosttest::FakeSystem;
using hosttest::FixtureRoots;

class ReadHostRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any reading, since a cached container from another test would change the source
    // of the boot time.
    resetVirtualizationCacheForTesting();
    roots.proc.write("stat", "cpu 1 2\nbtime 1699990000\n");
    // Only 1, 42 and 0042 count as processes. 18446744073709551616 is 2^64, one more than 64 bits
    // can hold, and "4x" is not a number.
    for (const char* dir : {"1", "42", "self", "sys", "0042", "18446744073709551616", "4x"}) {
      roots.proc.mkdir(dir);
    }
    roots.etc.write("alpine-release", "3.19.1\n");
    roots.sys.write("class/dmi/id/product_uuid", "ABC-1\n");
  }
  void TearDown() override { resetVirtualizationCacheForTesting(); }

  // The kernel's own file, as the fallback should report it.
  static std::string kernelHostname() {
    // Reads the real /proc, not the fixture root, so the expected name is that of the machine
    // running the tests.
    auto text = readFile("/proc/sys/kernel/hostname");
    std::string name = text ? *text : "";
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }

  FixtureRoots roots;
  FakeSystem system;
};

TEST_F(ReadHostRecordTest, AllMembers) {
  roots.proc.write("self/cgroup", "0::/docker/1\n");
  roots.proc.write("uptime", "500.5 1\n");
  system.now = 1'700'000'000;
  // The uptime comes from here, while the boot time below uses the uptime file, 500.5 cut to 500;
  // the two need not agree.
  system.sysinfoResult = SysInfo{4321, 0, 0, 1};

  auto host = ReadHostRecord(system);
  ASSERT_TRUE(host.ok()) << host.error().message;
  EXPECT_EQ(host->hostname, "node1");
  EXPECT_EQ(host->uptime, 4321u);
  EXPECT_EQ(host->bootTime, 1'700'000'000u - 500u);
  EXPECT_EQ(host->procs, 3u);  // 1, 42 and 0042
  EXPECT_EQ(host->os, "linux");
  EXPECT_EQ(host->platform, "alpine");
  EXPECT_EQ(host->platformFamily, "alpine");
  EXPECT_EQ(host->platformVersion, "3.19.1");
  EXPECT_EQ(host->kernelVersion, "6.1.0-18-amd64");
  EXPECT_EQ(host->kernelArch, "x86_64");
  EXPECT_EQ(host->virtualizationSystem, "docker");
  EXPECT_EQ(host->virtualizationRole, "guest");
  EXPECT_EQ(host->hostid, "abc-1");
}

TEST_F(ReadHostRecordTest, WithoutPlatformDetectionTheRestIsReadAndNoProgramRuns) {
  roots.etc.write("debian_version", "12.4\n");  // Debian asks lsb_release where it exists
  auto host = ReadHostRecord(system, false);
  ASSERT_TRUE(host.ok()) << host.error().message;
  EXPECT_EQ(host->platform, "");
  EXPECT_EQ(host->platformFamily, "");
  EXPECT_EQ(host->platformVersion, "");
  EXPECT_TRUE(system.commandCalls.empty());
  EXPECT_EQ(host->hostname, "node1");
  // No container is planted in this test, so the boot time is the btime from stat.
  EXPECT_EQ(host->bootTime, 1699990000u);
  EXPECT_EQ(host->procs, 3u);
  EXPECT_EQ(host->kernelVersion, "6.1.0-18-amd64");
  EXPECT_EQ(host->hostid, "abc-1");
}

// The first uname call gives the name. An empty name, one of 64 bytes or a failed call leads to
// the kernel file, and the reading goes on.
TEST_F(ReadHostRecordTest, HostnameFromTheKernelFileWhenUnameWontDo) {
  struct Case {
    const char* name;
    std::string nodename;
    // Counts calls from 1; 0 lets them all succeed.
    int failingUnameCall;
    std::string expected;
  };
  const Case cases[] = {
      {"63 bytes kept", std::string(63, 'n'), 0, std::string(63, 'n')},
      {"64 bytes replaced", std::string(64, 'n'), 0, kernelHostname()},
      {"empty replaced", "", 0, kernelHostname()},
      {"uname failure replaced", "node1", 1, kernelHostname()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetVirtualizationCacheForTesting();
    system.unameResult = UnameInfo{c.nodename, "6.1", "aarch64"};
    system.failingUnameCall = c.failingUnameCall;
    // The failing call is picked by this count and the system is shared by the rows, so each row
    // has to start from 0.
    system.unameCalls = 0;
    auto host = ReadHostRecord(system);
    ASSERT_TRUE(host.ok()) << host.error().message;
    EXPECT_EQ(host->hostname, c.expected);
    EXPECT_EQ(host->kernelArch, "aarch64");
  }
}

// Unlike the first uname call, a failure of the second or third ends the reading, as do bad boot
// time lines and a failed sysinfo.
TEST_F(ReadHostRecordTest, ErrorsEndTheReading) {
  struct Case {
    const char* name;
    int failingUnameCall;
    bool sysinfoFails;
    const char* stat;
    std::string error;
  };
  const Case cases[] = {
      {"uname for the kernel version", 2, false, "btime 1\n", "uname: operation not permitted"},
      {"uname for the kernel arch", 3, false, "btime 1\n", "uname: operation not permitted"},
      {"boot time", 0, false, "cpu 1\n", "could not find btime"},
      {"btime with three fields", 0, false, "btime 1 2\n", "wrong btime format"},
      {"sysinfo", 0, true, "btime 1\n", "sysinfo: bad address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    roots.proc.write("stat", c.stat);
    system.unameCalls = 0;
    system.failingUnameCall = c.failingUnameCall;
    // Both branches are wrapped because an Error and a SysInfo have no common type for the
    // conditional operator.
    system.sysinfoResult = c.sysinfoFails ? Result<SysInfo>(Error{"sysinfo: bad address"})
                                          : Result<SysInfo>(SysInfo{});
    auto host = ReadHostRecord(system);
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.error().message, c.error);
  }
}

TEST_F(ReadHostRecordTest, UptimeIsSysinfoWidenedAsSigned) {
  system.sysinfoResult = SysInfo{-1, 0, 0, 1};
  auto host = ReadHostRecord(system);
  ASSERT_TRUE(host.ok()) << host.error().message;
  // The signed -1 is widened to 64 bits with its sign and then read as unsigned, which sets all
  // bits.
  EXPECT_EQ(host->uptime, UINT64_MAX);
}

TEST(CountProcesses, UnopenableRootIsAnError) {
  hosttest::ScopedEnv root("HOST_PROC", "/nonexistent-brisvane-proc");
  auto count = CountProcesses();
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message, "open /nonexistent-brisvane-proc: no such file or directory");
}

// The name alone decides: the plain file "8" counts like the directory "7", but the sign in "-9"
// rules it out.
TEST(CountProcesses, CountsEveryEntryWithADecimalName) {
  hosttest::TempTree proc;
  proc.mkdir("7");
  proc.write("8", "");
  proc.write("-9", "");
  hosttest::ScopedEnv root("HOST_PROC", proc.root());
  auto count = CountProcesses();
  ASSERT_TRUE(count.ok()) << count.error().message;
  EXPECT_EQ(*count, 2u);
}

}  // namespace
}  // namespace bv::sys
