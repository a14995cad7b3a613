/*
 * Combines the LSB facts and the release files into one platform, family and version.
 * DetectPlatform reads the LSB facts first, because several release-file rows borrow their name or
 * version from them. releaseFileRow then tests the files in a fixed order, and the first one
 * present decides, even if its text yields empty values. Only when none exists does lsbRow name
 * the platform from the facts alone. The family is looked up last, from the platform name that was
 * found.
 */
#include "sysreadings/host/platform.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "sysreadings/text/text_ops.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/host/lsb_facts.hpp"
#include "sysreadings/host/release_rules.hpp"
#include "sysreadings/text/roots.hpp"

namespace bv::sys {
namespace {

using Lines = std::vector<std::string>;

struct NameAndVersion {
  std::string platform;
  std::string version;
};

// An unreadable file counts as one without lines.
Lines linesOrNone(const std::string& path) {
  auto lines = readLines(path);
  return lines ? std::move(lines).value() : Lines{};
}

// An empty list gives "", since front() on an empty vector is undefined.
std::string firstLine(const Lines& lines) { return lines.empty() ? "" : lines.front(); }

// Ubuntu and Linux Mint carry debian_version too, so the LSB id is asked first, by exact,
// case-sensitive comparison. With id "Ubuntu" and release "22.04" the row is ubuntu 22.04 and the
// file's text goes unused.
NameAndVersion debianRow(const LsbFacts& lsb, const Lines& lines) {
  if (lsb.distributorId == "Ubuntu") return {"ubuntu", lsb.release};
  if (lsb.distributorId == "LinuxMint") return {"linuxmint", lsb.release};
  std::string name = pathExists("/usr/bin/raspi-config") ? "raspbian" : "debian";
  return {std::move(name), firstLine(lines)};
}

NameAndVersion lsbRow(const LsbFacts& lsb) {
  // ScientificSL needs its entry: lower-casing alone would give "scientificsl", which the family
  // table does not list.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNames{{
      {"RedHat", "redhat"},
      {"Amazon", "amazon"},
      {"ScientificSL", "scientific"},
      {"XenServer", "xenserver"},
  }};
  // Without an id the release is dropped as well, so no version appears without a platform.
  if (lsb.distributorId.empty()) return {};
  for (const auto& [id, name] : kNames) {
    if (lsb.distributorId == id) return {std::string(name), lsb.release};
  }
  return {asciiLower(lsb.distributorId), lsb.release};
}

// The row of the first release file that exists, in the fixed order.
std::optional<NameAndVersion> releaseFileRow(const LsbFacts& lsb) {
  auto exists = [](const char* name) { return pathExists(hostPath(Root::Etc, name)); };
  auto lines = [](const char* name) { return linesOrNone(hostPath(Root::Etc, name)); };
  // The Oracle files come before redhat-release, because Oracle Linux carries that file too and
  // would otherwise be named from its text.
  if (exists("oracle-release")) return {{"oracle", redHatStyleVersion(lines("oracle-release"))}};
  if (exists("enterprise-release")) {
    return {{"oracle", redHatStyleVersion(lines("enterprise-release"))}};
  }
  if (exists("slackware-version")) {
    return {{"slackware", slackwareVersion(lines("slackware-version"))}};
  }
  if (exists("debian_version")) return debianRow(lsb, lines("debian_version"));
  for (const char* name : {"redhat-release", "system-release"}) {
    if (exists(name)) {
      // Read once, so name and version come from the same text: "CentOS Linux release 7.9.2009
      // (Core)" gives centos and 7.9.2009.
      Lines text = lines(name);
      return {{redHatStylePlatform(text), redHatStyleVersion(text)}};
    }
  }
  if (exists("gentoo-release")) return {{"gentoo", redHatStyleVersion(lines("gentoo-release"))}};
  if (exists("SuSE-release")) {
    // Unlike the other rows, an empty text still names a platform here, so
    // a file that can't be opened must be told apart.
    auto text = readLines(hostPath(Root::Etc, "SuSE-release"));
    // This is a row with empty values, not nullopt, so the search ends here and lsbRow is not
    // asked.
    if (!text) return NameAndVersion{};
    return {{susePlatform(*text), suseVersion(*text)}};
  }
  // Only the presence of this file counts; the version is the LSB release, or empty without one.
  if (exists("arch-release")) return {{"arch", lsb.release}};
  if (exists("alpine-release")) return {{"alpine", firstLine(lines("alpine-release"))}};
  if (exists("os-release")) {
    OsRelease release = parseOsRelease(lines("os-release"));
    return {{std::move(release.id), std::move(release.version)}};
  }
  return std::nullopt;
}

}  // namespace

std::string platformFamily(std::string_view platform) {
  // The array size is written out, so a new entry needs the 30 raised too; surplus initializers do
  // not compile.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kFamilies{{
      {"debian", "debian"},
      {"ubuntu", "debian"},
      {"linuxmint", "debian"},
      {"raspbian", "debian"},
      {"fedora", "fedora"},
      {"oracle", "rhel"},
      {"centos", "rhel"},
      {"redhat", "rhel"},
      {"scientific", "rhel"},
      {"enterpriseenterprise", "rhel"},
      {"amazon", "rhel"},
      {"xenserver", "rhel"},
      {"cloudlinux", "rhel"},
      {"ibm_powerkvm", "rhel"},
      {"rocky", "rhel"},
      {"suse", "suse"},
      {"opensuse", "suse"},
      {"opensuse-leap", "suse"},
      {"opensuse-tumbleweed", "suse"},
      {"opensuse-tumbleweed-kubic", "suse"},
      {"sles", "suse"},
      {"sled", "suse"},
      {"caasp", "suse"},
      {"gentoo", "gentoo"},
      {"coreos", "coreos"},
      {"arch", "arch"},
      {"exherbo", "exherbo"},
      {"alpine", "alpine"},
      {"slackware", "slackware"},
      {"solus", "solus"},
  }};
  for (const auto& [name, family] : kFamilies) {
    if (name == platform) return std::string(family);
  }
  return "";
}

Platform DetectPlatform(const System& system) {
  auto facts = ReadLsbFacts(system);
  // A failed LSB reading counts as no facts, so the release files still decide; debian_version
  // then gives debian or raspbian.
  LsbFacts lsb = facts ? std::move(facts).value() : LsbFacts{};
  std::optional<NameAndVersion> row = releaseFileRow(lsb);
  NameAndVersion found = row ? std::move(*row) : lsbRow(lsb);
  // Must come before the return statement, which moves found.platform away.
  std::string family = platformFamily(found.platform);
  return {std::move(found.platform), std::move(family), std::move(found.version)};
}

}  // namespace bv::sys
