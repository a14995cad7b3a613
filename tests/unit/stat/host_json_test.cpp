/*
 * Checks that a host record is written as JSON with its members in a fixed order, by comparing the
 * complete text.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "json/writer.hpp"
#include "stat/stat.hpp"

namespace bv::stat {
namespace {

TEST(HostToJson, ThirteenMembersInDeclaredOrder) {
  sys::HostRecord host;
  host.hostname = "web-1";
  host.uptime = 4321;
  host.bootTime = 1699990000;
  // The largest 64-bit value must come out digit for digit as 18446744073709551615. A double could
  // not hold it exactly, so a detour through one would show.
  host.procs = UINT64_MAX;
  host.platform = "ubuntu";
  host.platformFamily = "debian";
  host.platformVersion = "22.04";
  host.kernelVersion = "6.1.0-18-amd64";
  host.kernelArch = "x86_64";
  host.virtualizationSystem = "docker";
  host.virtualizationRole = "guest";
  host.hostid = "abcdef01-2345-6789-abcd-ef0123456789";

  // The os member is expected as linux although the test does not set it.
  EXPECT_EQ(json::write(hostToJson(host)),
            R"({"hostname":"web-1","uptime":4321,"bootTime":1699990000,)"
            R"("procs":18446744073709551615,"os":"linux","platform":"ubuntu",)"
            R"("platformFamily":"debian","platformVersion":"22.04",)"
            R"("kernelVersion":"6.1.0-18-amd64","kernelArch":"x86_64",)"
            R"("virtualizationSystem":"docker","virtualizationRole":"guest",)"
            R"("hostid":"abcdef01-2345-6789-abcd-ef0123456789"})");
}

}  // namespace
}  // namespace bv::stat
