// The host record's text sources: release files, lsb-release and the
// lsb_release output, os-release, machine-id and the other identifier
// files, and the virtualization probe's files. The first byte chooses the
// file the rest of the input becomes; the pure rules see it as well.

#include <array>

#include "fuzz_support.hpp"
#include "sysreadings/host/host_id.hpp"
#include "sysreadings/host/lsb_facts.hpp"
#include "sysreadings/host/platform.hpp"
#include "sysreadings/host/release_rules.hpp"
#include "sysreadings/host/virtualization.hpp"

namespace {

constexpr std::array<const char*, 20> kFiles = {
    "etc/oracle-release",
    "etc/enterprise-release",
    "etc/slackware-version",
    "etc/debian_version",
    "etc/redhat-release",
    "etc/system-release",
    "etc/gentoo-release",
    "etc/SuSE-release",
    "etc/alpine-release",
    "etc/os-release",
    "etc/lsb-release",
    "etc/machine-id",
    "sys/class/dmi/id/product_uuid",
    "proc/sys/kernel/random/boot_id",
    "proc/modules",
    "proc/cpuinfo",
    "proc/self/cgroup",
    "proc/1/environ",
    "proc/xen/capabilities",
    "proc/self/status",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  if (size == 0) return 0;
  std::string_view text = fuzz::asText(data + 1, size - 1);
  std::vector<std::string> lines = fuzz::asLines(text);
  sys::redHatStyleVersion(lines);
  sys::redHatStylePlatform(lines);
  sys::slackwareVersion(lines);
  sys::suseVersion(lines);
  sys::susePlatform(lines);
  sys::parseOsRelease(lines);
  sys::parseLsbReleaseFile(lines);
  sys::parseLsbReleaseOutput(text);

  const fuzz::FuzzRoots& roots = fuzz::FuzzRoots::instance();
  for (const char* root : {"proc", "sys", "etc"}) {
    roots.remove(root);
    roots.write(std::string(root) + "/.keep", "");
  }
  const char* file = kFiles[data[0] % kFiles.size()];
  roots.write(file, text);
  sys::Platform platform = sys::DetectPlatform(fuzz::FixedSystem());
  fuzz::require(platform.family == sys::platformFamily(platform.platform),
                "the family follows the platform");
  std::string id = sys::ReadHostId();
  if (std::string_view(file) == "etc/machine-id" && !id.empty()) {
    fuzz::require(id.size() == 36, "a machine id comes out in 8-4-4-4-12 form");
  }
  sys::resetVirtualizationCacheForTesting();
  sys::ProbeVirtualization();
  return 0;
}
