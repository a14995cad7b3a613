/*
 * Checks the system and role that ProbeVirtualization reports for made-up process and
 * configuration trees. The table test gives each case a new set of roots, clears the cached
 * answer, probes and compares. The second test leaves the cache alone after its first probe and
 * expects the same answer when files and roots change. Since that answer is shared by the whole
 * process, the fixture class clears it before and after each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "unit/sysreadings/host/host_test_support.hpp"
#include "sysreadings/host/virtualization.hpp"

namespace bv::sys {
namespace {

using hosttest::FixtureRoots;
using Files = std::vector<std::pair<std::string, std::string>>;

// Paths are relative: procFiles and procDirs to the process root, etcFiles to the configuration
// root. Whatever a case does not list is absent from its trees.
struct ProbeCase {
  const char* name;
  Files procFiles;
  std::vector<std::string> procDirs;
  Files etcFiles;
  Virtualization expected;
};

class ProbeVirtualizationTest : public ::testing::Test {
 protected:
  void SetUp() override { resetVirtualizationCacheForTesting(); }
  void TearDown() override { resetVirtualizationCacheForTesting(); }
};

// A later step overwrites an earlier one, and a step may set just half of the answer. In the
// virtio case vboxdrv gives vbox and host, then virtio-pci changes the role alone, leaving vbox
// and guest.
TEST_F(ProbeVirtualizationTest, StepsInOrderLastMatchWins) {
  // The pid 1 environment has embedded NUL bytes, so its length is given: 9 + 1 + 13 + 1 = 24.
  // Built from the bare literal, the string would end after PATH=/bin.
  const ProbeCase cases[] = {
      {"nothing", {}, {}, {}, {"", ""}},
      {"xen guest", {}, {"xen"}, {}, {"xen", "guest"}},
      {"xen host", {{"xen/capabilities", "control_d\n"}}, {}, {}, {"xen", "host"}},
      {"kvm module",
       {{"modules", "kvm_intel 372736 0 - Live\nkvm 1 1 kvm_intel\n"}},
       {},
       {},
       {"kvm", "host"}},
      {"kvm before vbox", {{"modules", "vboxdrv 1\nkvm 1\n"}}, {}, {}, {"kvm", "host"}},
      {"vboxdrv", {{"modules", "vboxdrv 1\nvboxguest 1\n"}}, {}, {}, {"vbox", "host"}},
      {"vboxguest", {{"modules", "vboxguest 1\n"}}, {}, {}, {"vbox", "guest"}},
      {"vmware", {{"modules", "vmw_balloon vmware_x\n"}}, {}, {}, {"vmware", "guest"}},
      {"module line without line feed", {{"modules", "kvm 1"}}, {}, {}, {"", ""}},
      {"qemu cpu after kvm module",
       {{"modules", "kvm 1\n"}, {"cpuinfo", "model name\t: QEMU Virtual CPU version 2.5+\n"}},
       {},
       {},
       {"kvm", "guest"}},
      {"common 32-bit kvm cpu",
       {{"cpuinfo", "model name\t: Common 32-bit KVM processor\n"}},
       {},
       {},
       {"kvm", "guest"}},
      {"virtio sets only the role",
       {{"modules", "vboxdrv 1\n"}, {"bus/pci/devices", "0018\t1af41000\t0 virtio-pci\n"}},
       {},
       {},
       {"vbox", "guest"}},
      {"virtio alone", {{"bus/pci/devices", "virtio-pci\n"}}, {}, {}, {"", "guest"}},
      {"openvz host before guest", {}, {"bc/0", "vz"}, {}, {"openvz", "host"}},
      {"openvz guest", {}, {"vz"}, {}, {"openvz", "guest"}},
      {"vserver sets only the system",
       {{"self/status", "Name:\tx\nVxID:\t40\n"}},
       {"bc/0"},
       {},
       {"linux-vserver", "host"}},
      {"lxc from pid 1 environment",
       {{"1/environ", std::string("PATH=/bin\0container=lxc\0", 24)}},
       {},
       {},
       {"lxc", "guest"}},
      {"docker after kvm",
       {{"modules", "kvm 1\n"}, {"self/cgroup", "0::/docker/4f3a\n"}},
       {},
       {},
       {"docker", "guest"}},
      {"lxc before docker",
       {{"self/cgroup", "1:a:/docker\n2:b:/lxc/c1\n"}},
       {},
       {},
       {"lxc", "guest"}},
      {"rkt",
       {{"self/cgroup", "0::/machine.slice/machine-rkt\\x2dabc.scope\n"}},
       {},
       {},
       {"rkt", "guest"}},
      {"plain cgroup", {{"self/cgroup", "0::/init.scope\n"}}, {}, {}, {"", ""}},
      {"coreos last",
       {{"self/cgroup", "0::/docker/1\n"}},
       {},
       {{"os-release", "ID=\"coreos\"\n"}},
       {"rkt", "host"}},
      {"other os-release", {}, {}, {{"os-release", "ID=coreos-like\n"}}, {"", ""}},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRoots roots;
    for (const auto& [file, text] : c.procFiles) roots.proc.write(file, text);
    for (const std::string& dir : c.procDirs) roots.proc.mkdir(dir);
    for (const auto& [file, text] : c.etcFiles) roots.etc.write(file, text);
    // SetUp runs once for the whole table, so without this reset the second and later cases would
    // get the answer of the first.
    resetVirtualizationCacheForTesting();
    Virtualization got = ProbeVirtualization();
    EXPECT_EQ(got.system, c.expected.system);
    EXPECT_EQ(got.role, c.expected.role);
  }
}

TEST_F(ProbeVirtualizationTest, FirstCompletedProbeIsKeptForTheProcess) {
  FixtureRoots roots;
  roots.proc.write("self/cgroup", "0::/docker/1\n");
  EXPECT_EQ(ProbeVirtualization(), (Virtualization{"docker", "guest"}));

  // A new probe of these files would meet a kvm module and no docker path, so an unchanged answer
  // can come just from the cache.
  roots.proc.write("self/cgroup", "0::/\n");
  roots.proc.write("modules", "kvm 1\n");
  EXPECT_EQ(ProbeVirtualization(), (Virtualization{"docker", "guest"}));

  // Points the variables at empty trees. This object is destroyed before roots, which puts the
  // variables back in the right order.
  FixtureRoots elsewhere;
  EXPECT_EQ(ProbeVirtualization(), (Virtualization{"docker", "guest"}));
}

}  // namespace
}  // namespace bv::sys
