/*
 * Checks how a distribution is recognised from the release files under HOST_ETC. DetectPlatform is
 * run as a whole on small file sets, first readable ones and then ones that exist but cannot be
 * opened. The rules it depends on are then tested alone: the family lookup, the version and name
 * patterns, and the lsb facts, which come from a file or from the lsb_release program through a
 * FakeSystem.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "unit/sysreadings/host/host_test_support.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/host/lsb_facts.hpp"
#include "sysreadings/host/platform.hpp"
#include "sysreadings/host/release_rules.hpp"
#include "unit/support/skip.hpp"

namespace bv::sys {
namespace {

using hosttest::FakeSystem;
using hosttest::ScopedEnv;
using hosttest::TempTree;

struct PlatformCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> etcFiles;
  // Platform, family and version, in that order.
  Platform expected;
};

// The Debian branch depends on a file of the machine running the tests, outside the fixture tree,
// so the expected name is worked out the same way.
const std::string kDebianName = pathExists("/usr/bin/raspi-config") ? "raspbian" : "debian";
const char* const kUbuntuLsb = "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n";

// Rows with two files show which one wins: oracle-release comes before redhat-release, and
// debian_version leads to the Debian branch, where the lsb facts may still name Ubuntu or Mint.
// The lsb id must match exactly, so a quoted "Ubuntu" leaves plain Debian. Arch and Alpine need
// just their file to exist; the version may stay empty.
TEST(DetectPlatform, ReleaseFilesInOrder) {
  // In os-release, a value ends at a second equals sign and loses one pair of double quotes:
  // VERSION="1"=2 gives 1, while single quotes and a lone double quote stay. A value kept with its
  // quotes then finds no family. Version files need their line feed, so "12.5" without one gives
  // an empty version. An lsb id without a rule of its own is lower-cased, and a release without an
  // id is dropped.
  const PlatformCase cases[] = {
      {"ubuntu",
       {{"debian_version", "bookworm/sid\n"}, {"lsb-release", kUbuntuLsb}},
       {"ubuntu", "debian", "22.04"}},
      {"mint",
       {{"debian_version", "bookworm/sid\n"},
        {"lsb-release", "DISTRIB_ID=LinuxMint\nDISTRIB_RELEASE=21.3\n"}},
       {"linuxmint", "debian", "21.3"}},
      {"debian", {{"debian_version", "12.5\n"}}, {kDebianName, "debian", "12.5"}},
      {"debian without line feed", {{"debian_version", "12.5"}}, {kDebianName, "debian", ""}},
      {"quoted lsb id is not Ubuntu",
       {{"debian_version", "12.5\n"},
        {"lsb-release", "DISTRIB_ID=\"Ubuntu\"\nDISTRIB_RELEASE=22.04\n"}},
       {kDebianName, "debian", "12.5"}},
      {"centos",
       {{"redhat-release", "CentOS Linux release 7.9.2009 (Core)\n"}},
       {"centos", "rhel", "7.9.2009"}},
      {"red hat",
       {{"redhat-release", "Red Hat Enterprise Linux release 8.5 (Ootpa)\n"}},
       {"redhat", "rhel", "8.5"}},
      {"rawhide",
       {{"redhat-release", "Fedora release 41 (Rawhide)\n"}},
       {"fedora", "fedora", "rawhide"}},
      {"almalinux",
       {{"redhat-release", "AlmaLinux release 9.3 (Shamrock Pampas Cat)\n"}},
       {"almalinux", "", "9.3"}},
      {"system-release",
       {{"system-release", "Amazon Linux release 2023 (Amazon Linux)\n"}},
       {"amazon", "rhel", "2023"}},
      {"oracle before red hat",
       {{"oracle-release", "Oracle Linux Server release 8.9\n"},
        {"redhat-release", "Red Hat Enterprise Linux release 8.9 (Ootpa)\n"}},
       {"oracle", "rhel", "8.9"}},
      {"enterprise-release",
       {{"enterprise-release",
         "Enterprise Linux Enterprise Linux Server release 5.5 (Carthage)\n"}},
       {"oracle", "rhel", "5.5"}},
      {"gentoo",
       {{"gentoo-release", "Gentoo Base System release 2.14\n"}},
       {"gentoo", "gentoo", "2.14"}},
      {"slackware",
       {{"slackware-version", "Slackware 15.0\n"}},
       {"slackware", "slackware", "15.0"}},
      {"suse",
       {{"SuSE-release",
         "SUSE Linux Enterprise Server 11 (x86_64)\nVERSION = 11\nPATCHLEVEL = 4\n"}},
       {"suse", "suse", "11.4"}},
      {"opensuse release file",
       {{"SuSE-release", "openSUSE 13.1 (x86_64)\nVERSION = 13.1\nCODENAME = Bottle\n"}},
       {"opensuse", "suse", "13.1"}},
      {"arch without lsb", {{"arch-release", ""}}, {"arch", "arch", ""}},
      {"arch with lsb",
       {{"arch-release", ""}, {"lsb-release", "DISTRIB_RELEASE=rolling\n"}},
       {"arch", "arch", "rolling"}},
      {"alpine", {{"alpine-release", "3.19.1\n"}}, {"alpine", "alpine", "3.19.1"}},
      {"alpine empty first line", {{"alpine-release", "\n3.19.1\n"}}, {"alpine", "alpine", ""}},
      {"os-release quoted",
       {{"os-release",
         "NAME=\"openSUSE Leap\"\nID=\"opensuse-leap\"\nVERSION=\"15.5\"\nVERSION_ID=\"15.5\"\n"}},
       {"opensuse-leap", "suse", "15.5"}},
      {"os-release single quotes stay",
       {{"os-release", "ID='opensuse-leap'\n"}},
       {"'opensuse-leap'", "", ""}},
      {"os-release VERSION_ID is not VERSION",
       {{"os-release", "ID=fedora\nVERSION_ID=39\n"}},
       {"fedora", "fedora", ""}},
      {"os-release value ends at the second =",
       {{"os-release", "ID=arch=x\nVERSION=\"1\"=2\n"}},
       {"arch", "arch", "1"}},
      {"os-release lone quote kept", {{"os-release", "ID=\"\nVERSION=\"\"\n"}}, {"\"", "", ""}},
      {"lsb RedHat",
       {{"lsb-release", "DISTRIB_ID=RedHat\nDISTRIB_RELEASE=7\n"}},
       {"redhat", "rhel", "7"}},
      {"lsb ScientificSL",
       {{"lsb-release", "DISTRIB_ID=ScientificSL\nDISTRIB_RELEASE=6.10\n"}},
       {"scientific", "rhel", "6.10"}},
      {"lsb other id lower-cased",
       {{"lsb-release", "DISTRIB_ID=Gentoo\nDISTRIB_RELEASE=2.14\n"}},
       {"gentoo", "gentoo", "2.14"}},
      {"lsb release without id", {{"lsb-release", "DISTRIB_RELEASE=7\n"}}, {"", "", ""}},
      {"nothing", {}, {"", "", ""}},
  };
  for (const PlatformCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate tree per row matters because a leftover file from an earlier row could win over
    // the row's own.
    TempTree etc;
    for (const auto& [file, text] : c.etcFiles) etc.write(file, text);
    ScopedEnv root("HOST_ETC", etc.root());
    FakeSystem system;
    Platform got = DetectPlatform(system);
    // Compared member by member so that a failure shows which of the three differs.
    EXPECT_EQ(got.platform, c.expected.platform);
    EXPECT_EQ(got.family, c.expected.family);
    EXPECT_EQ(got.version, c.expected.version);
  }
}

TEST(DetectPlatform, FilesThatExistButCannotBeOpened) {
  struct Case {
    const char* file;
    std::vector<std::pair<std::string, std::string>> others;
    Platform expected;
  };
  // Where existence alone names the platform, as with Oracle, Debian and Alpine, only the version
  // is lost. The redhat-release and SuSE-release rows need the text to name the platform, so all
  // three members stay empty.
  const Case cases[] = {
      {"oracle-release", {}, {"oracle", "rhel", ""}},
      {"debian_version", {}, {kDebianName, "debian", ""}},
      {"redhat-release", {}, {"", "", ""}},
      {"SuSE-release", {}, {"", "", ""}},
      {"alpine-release", {}, {"alpine", "alpine", ""}},
      {"os-release", {}, {"", "", ""}},
      // An unopenable lsb-release leaves both facts empty; the rows still decide.
      {"lsb-release", {{"debian_version", "12.5\n"}}, {kDebianName, "debian", "12.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempTree etc;
    etc.unopenable(c.file);
    for (const auto& [file, text] : c.others) etc.write(file, text);
    ScopedEnv root("HOST_ETC", etc.root());
    FakeSystem system;
    Platform got = DetectPlatform(system);
    EXPECT_EQ(got.platform, c.expected.platform);
    EXPECT_EQ(got.family, c.expected.family);
    EXPECT_EQ(got.version, c.expected.version);
  }
}

// The lookup takes platform names as the detection writes them, in lower case. "rhel" is a family
// and not a platform, so it has no family itself.
TEST(PlatformFamily, ExactCaseSensitiveNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"enterpriseenterprise", "rhel"},
      {"ibm_powerkvm", "rhel"},
      {"rocky", "rhel"},
      {"opensuse-tumbleweed-kubic", "suse"},
      {"caasp", "suse"},
      {"coreos", "coreos"},
      {"exherbo", "exherbo"},
      {"solus", "solus"},
      {"Ubuntu", ""},
      {"rhel", ""},
      {"", ""},
  };
  for (const auto& [platform, family] : cases)
    EXPECT_EQ(platformFamily(platform), family) << platform;
}

// The version starts at the first "release", in any case, that is followed by a blank and a digit,
// and it runs over digits and points. "release beta, release 5.1.2-x release 6" therefore passes
// over beta and stops at the hyphen. "rawhide" anywhere wins over a number.
TEST(ReleaseRules, RedHatStyleVersionTakesFirstReleaseFollowedByDigit) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"Foo release beta, release 5.1.2-x release 6"}, "5.1.2"},
      {{"Foo release", " 7.1 (Core)"}, "7.1"},  // lines joined with nothing between
      {{"Foo RELEASE 3"}, "3"},
      {{"Foo release .5"}, ""},
      {{"rawHide release 40"}, "rawhide"},
      {{}, ""},
  };
  for (const auto& [lines, version] : cases) EXPECT_EQ(redHatStyleVersion(lines), version);
}

// "red hat" in any case gives "redhat"; otherwise the first word is lower-cased. The lines are
// joined first, so the phrase may run across two of them.
TEST(ReleaseRules, RedHatStylePlatformIsFirstWordOrRedhat) {
  EXPECT_EQ(redHatStylePlatform({"Rocky Linux release 9.3"}), "rocky");
  EXPECT_EQ(redHatStylePlatform({"Something from RED", " HAT"}), "redhat");
  EXPECT_EQ(redHatStylePlatform({"OneWord"}), "oneword");
  EXPECT_EQ(redHatStylePlatform({}), "");
}

// A VERSION replaces what was gathered so far and a PATCHLEVEL appends a point and its number: 12,
// then 12.3, then 12.3.5. In the last row the 15 therefore wipes out the earlier .1. The key must
// be upper case with a blank on both sides of the equals sign, and one line may hold both keys.
TEST(ReleaseRules, SuseVersionFollowsLinesInOrder) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"VERSION = 12", "PATCHLEVEL = 3", "PATCHLEVEL = 5"}, "12.3.5"},
      {{"PATCHLEVEL = 2"}, ".2"},
      {{"VERSION = 11", "VERSION = .4x"}, ".4"},
      {{"version = 11", "VERSION=11", "VERSION = abc PATCHLEVEL = 1"}, ".1"},
      {{"PATCHLEVEL = 1", "VERSION = 15"}, "15"},
  };
  for (const auto& [lines, version] : cases) EXPECT_EQ(suseVersion(lines), version);
}

// The text is lower-cased, then the first "slackware " is removed; a second one stays, and so does
// any other name.
TEST(ReleaseRules, SlackwareVersionDropsFirstName) {
  EXPECT_EQ(slackwareVersion({"Slackware 14.2+ slackware 1"}), "14.2+ slackware 1");
  EXPECT_EQ(slackwareVersion({"Other 1"}), "other 1");
}

// All after the first equals sign is the value, blanks and quotes included. The bare "DISTRIB_ID"
// does not clear the id already found, and the last release line is the one that counts.
TEST(LsbFacts, FileValuesKeepBlanksAndQuotes) {
  LsbFacts facts =
      parseLsbReleaseFile({"DISTRIB_ID= Ubuntu", "DISTRIB_RELEASE=1=2", "DISTRIB_CODENAME=jammy",
                           "DISTRIB_ID", "DISTRIB_RELEASE=\"22.04\""});
  EXPECT_EQ(facts.distributorId, " Ubuntu");
  EXPECT_EQ(facts.release, "\"22.04\"");
}

// The tab after the colon stays in the value. Lines with other labels, such as the notice about
// modules, are passed over.
TEST(LsbFacts, ProgramOutputKeepsTextAfterTheColon) {
  LsbFacts facts = parseLsbReleaseOutput(
      "No LSB modules are available.\nDistributor ID:\tUbuntu\nDescription:\tUbuntu 22.04.4 LTS\n"
      "Release:\t22.04\nCodename:\tjammy");
  EXPECT_EQ(facts.distributorId, "\tUbuntu");
  EXPECT_EQ(facts.release, "\t22.04");
}

TEST(LsbFacts, ProgramRunsOnlyWithoutTheFileAndFailuresAreErrors) {
  // The answer is scripted, but the program must still exist on the machine for the reading to ask
  // for it.
  if (!pathExists("/usr/bin/lsb_release")) BV_SKIP("needs /usr/bin/lsb_release");
  TempTree etc;
  ScopedEnv root("HOST_ETC", etc.root());
  FakeSystem system;
  system.commandResult = std::string("Distributor ID:Debian\nRelease:12\n");
  auto facts = ReadLsbFacts(system);
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts->distributorId, "Debian");
  EXPECT_EQ(facts->release, "12");
  ASSERT_EQ(system.commandCalls.size(), 1u);
  EXPECT_EQ(system.commandCalls[0].program, "lsb_release");
  EXPECT_TRUE(system.commandCalls[0].args.empty());
  EXPECT_TRUE(system.commandCalls[0].options.mergeStderr);
  // The time limit keeps a hanging program from holding up the reading for good.
  EXPECT_EQ(system.commandCalls[0].options.timeout, std::chrono::milliseconds(3000));

  // A failed command is passed on as the error, not turned into empty facts.
  system.commandResult = Error{"signal: killed"};
  auto failed = ReadLsbFacts(system);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "signal: killed");

  etc.write("lsb-release", "DISTRIB_ID=Ubuntu\n");
  // Forgets the two runs above, so that the check below sees only calls made while the file
  // exists.
  system.commandCalls.clear();
  ASSERT_TRUE(ReadLsbFacts(system).ok());
  EXPECT_TRUE(system.commandCalls.empty());
}

// Only an absent file leads to the program. One that exists but cannot be opened ends in its open
// error, which DetectPlatform then treats as empty facts.
TEST(LsbFacts, UnopenableFileIsAFailure) {
  TempTree etc;
  etc.unopenable("lsb-release");
  ScopedEnv root("HOST_ETC", etc.root());
  FakeSystem system;
  auto facts = ReadLsbFacts(system);
  ASSERT_FALSE(facts.ok());
  EXPECT_EQ(facts.error().message,
            "open " + etc.path("lsb-release") + ": no such device or address");
}

}  // namespace
}  // namespace bv::sys
