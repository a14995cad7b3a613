/*
 * Checks how mount tables become MountEntry lists, from single lines up to the whole table. The
 * line tests need no files; the DeviceResolution tests build a small tree and point HOST_DEV,
 * HOST_SYS and, for whole tables, HOST_PROC into it. ReadMountTable is expected to prefer
 * mountinfo, whose devices are then resolved through the tree, and to fall back to mounts, whose
 * devices stay as written.
 */
#include "sysreadings/disks/mounts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "unit/sysreadings/disks/disk_test_support.hpp"

namespace bv::sys {

// Readable failure output; internal linkage, found by argument lookup.
[[maybe_unused]] static void PrintTo(const MountEntry& e, std::ostream* os) {
  *os << "{" << e.device << ", " << e.mountPoint << ", " << e.fsType
      << (e.readOnly ? ", ro}" : "}");
}
[[maybe_unused]] static void PrintTo(const MountinfoLine& l, std::ostream* os) {
  *os << l.majorMinor << " ";
  // The line's own fields are printed first, then the entry through the overload above.
  PrintTo(l.entry, os);
}

namespace {

using testsupport::ScopedEnv;
using testsupport::TempTree;

constexpr const char* kPath = "/p/1/mountinfo";

struct MountinfoCase {
  std::string line;
  std::optional<MountinfoLine> parsed;  // nothing: passed over
};

// A line needs six fields before the lone dash and two after it; with fewer it is passed over
// without an error. Runs of blanks and tabs count as one gap, and optional fields such as shared:1
// may be absent. The read-only flag needs "ro" as a whole option, so "errors=remount-ro" does not
// set it.
TEST(ParseMountinfoLine, TakesTheFieldsAroundTheSeparator) {
  const MountinfoCase cases[] = {
      {"22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro",
       MountinfoLine{"8:1", {"/dev/sda1", "/", "ext4"}}},
      {"30 22 0:26 / /mnt/my\\040disk rw - fuse.sshfs user@host:/ rw",
       MountinfoLine{"0:26", {"user@host:/", "/mnt/my disk", "fuse.sshfs"}}},
      {"30 22 0:26 /\t /srv   rw master:2 shared:3 -  xfs  none",
       MountinfoLine{"0:26", {"none", "/srv", "xfs"}}},
      // Read-only from the mount's own options, not from the superblock's.
      {"40 22 7:0 / /snap/core/1 ro,nodev,relatime shared:9 - squashfs /dev/loop0 ro",
       MountinfoLine{"7:0", {"/dev/loop0", "/snap/core/1", "squashfs", true}}},
      {"41 22 8:2 / /data nodev,ro - ext4 /dev/sdb1 rw",
       MountinfoLine{"8:2", {"/dev/sdb1", "/data", "ext4", true}}},
      {"42 22 8:3 / /x rw,errors=remount-ro - ext4 /dev/sdc1 ro",
       MountinfoLine{"8:3", {"/dev/sdc1", "/x", "ext4", false}}},
      {"30 22 0:26 / /srv - xfs /dev/sdb", std::nullopt},  // five fields before
      {"30 22 0:26 / /srv rw - xfs", std::nullopt},        // one field after
  };
  for (const auto& c : cases) {
    // Two levels of answer: the result says whether the line was valid, the optional inside it
    // whether the line gave an entry. Rows with nothing expected must still be ok.
    auto result = parseMountinfoLine(c.line, kPath);
    ASSERT_TRUE(result.ok()) << c.line;
    EXPECT_EQ(*result, c.parsed) << c.line;
  }
}

TEST(ParseMountinfoLine, FailsWithoutExactlyOneSeparator) {
  const std::string lines[] = {
      "",
      "22 1 8:1 / / rw shared:1 ext4 /dev/sda1 rw",
      "22 1 8:1 / / rw - ext4 - /dev/sda1 rw",
  };
  // The message repeats the line and adds one blank, so an empty line leaves two blanks after the
  // colon.
  for (const auto& line : lines) {
    auto result = parseMountinfoLine(line, kPath);
    ASSERT_FALSE(result.ok()) << line;
    EXPECT_EQ(result.error().message,
              "found invalid mountinfo line in file /p/1/mountinfo: " + line + " ");
  }
}

TEST(ParseMountsLine, TakesDeviceMountPointAndType) {
  EXPECT_EQ(parseMountsLine("/dev/root / ext4 rw,relatime 0 0"),
            (MountEntry{"/dev/root", "/", "ext4"}));
  // Four fields are enough; the dump and pass numbers may be missing.
  EXPECT_EQ(parseMountsLine("server:/x /mnt/a\\040b nfs4 rw"),
            (MountEntry{"server:/x", "/mnt/a b", "nfs4"}));
  EXPECT_EQ(parseMountsLine("/dev/sr0 /media/cd iso9660 ro,nosuid 0 0"),
            (MountEntry{"/dev/sr0", "/media/cd", "iso9660", true}));
  EXPECT_EQ(parseMountsLine("/dev/sda1 / ext4"), std::nullopt);
  // An empty line is passed over here, whereas parseMountinfoLine treats it as an error.
  EXPECT_EQ(parseMountsLine(""), std::nullopt);
}

class DeviceResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.write("dev/dm-0", "");
    // The target is relative to dev/mapper, so it leads to dev/dm-0 inside the tree.
    tree.symlink("../dm-0", "dev/mapper/vg-root");
    tree.write("dev/mapper/a/b", "");
    // The targets of both block links are not created. The device name therefore has to come from
    // the text of the link, not from following it.
    tree.symlink("../../devices/platform/mmc/mmcblk0/mmcblk0p2", "sys/dev/block/179:2");
    tree.symlink("../../devices/pci/sda/sda1//", "sys/dev/block/8:1");
  }
  // Must stay the first member: the two variables below take their values from its paths, and
  // members are initialised in the order of declaration.
  TempTree tree;
  ScopedEnv dev{"HOST_DEV", tree.path("dev")};
  ScopedEnv sys{"HOST_SYS", tree.path("sys")};
};

TEST_F(DeviceResolution, MapperNamesResolveUnderTheDeviceRoot) {
  EXPECT_EQ(resolveMapperDevice("/dev/mapper/vg-root"), tree.path("dev/dm-0"));
  // Every "/dev" goes, not only the leading one.
  EXPECT_EQ(resolveMapperDevice("/dev/mapper/a/dev/b"), tree.path("dev/mapper/a/b"));
  // A mapper name that cannot be resolved comes back unchanged rather than as an error.
  EXPECT_EQ(resolveMapperDevice("/dev/mapper/missing"), "/dev/mapper/missing");
  EXPECT_EQ(resolveMapperDevice("/dev/sda1"), "/dev/sda1");
}

TEST_F(DeviceResolution, RootTakesTheLastElementOfTheBlockLink) {
  auto mmc = resolveRootDevice("/dev/root", "179:2");
  ASSERT_TRUE(mmc.ok());
  // The name is put behind a literal "/dev/", not behind the HOST_DEV root as mapper devices are.
  EXPECT_EQ(*mmc, "/dev/mmcblk0p2");

  auto trailing = resolveRootDevice("/dev/root", "8:1");
  ASSERT_TRUE(trailing.ok());
  // The slashes ending the link text are dropped before the last element is taken.
  EXPECT_EQ(*trailing, "/dev/sda1");

  // Only the exact name "/dev/root" asks for the link; 9:9 has none, yet this call succeeds.
  auto other = resolveRootDevice("/dev/rootfs", "9:9");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, "/dev/rootfs");

  auto missing = resolveRootDevice("/dev/root", "9:9");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "readlink " + tree.path("sys/dev/block/9:9") + ": no such file or directory");
}

// Covers both kinds of device resolution in one table. The two equal udev lines both remain, the
// short tmpfs line drops out, and the mounts file is ignored because mountinfo exists.
TEST_F(DeviceResolution, MountTableFromMountinfo) {
  ScopedEnv proc{"HOST_PROC", tree.path("proc")};
  tree.write("proc/1/mountinfo",
             "1 0 179:2 / / rw - ext4 /dev/root rw\n"
             "2 1 253:0 / /home rw - xfs /dev/mapper/vg-root rw\n"
             "3 1 0:5 / /dev rw - devtmpfs udev rw\n"
             "3 1 0:5 / /dev rw - devtmpfs udev rw\n"
             "4 1 0:6 / /short - tmpfs\n");
  tree.write("proc/1/mounts", "/dev/ignored / ext4 rw 0 0\n");
  auto table = ReadMountTable();
  ASSERT_TRUE(table.ok()) << table.error().message;
  const std::vector<MountEntry> expected = {
      {"/dev/mmcblk0p2", "/", "ext4"},
      {tree.path("dev/dm-0"), "/home", "xfs"},
      {"udev", "/dev", "devtmpfs"},
      {"udev", "/dev", "devtmpfs"},
  };
  EXPECT_EQ(*table, expected);
}

// With no mountinfo in the tree, mounts is read. The mapper link exists here as well, but its name
// is not resolved.
TEST_F(DeviceResolution, MountTableFromMountsKeepsDevicesAsGiven) {
  ScopedEnv proc{"HOST_PROC", tree.path("proc")};
  tree.write("proc/1/mounts",
             "/dev/root / ext4 rw 0 0\n"
             "/dev/mapper/vg-root /home xfs rw 0 0\n"
             "short line\n");
  auto table = ReadMountTable();
  ASSERT_TRUE(table.ok()) << table.error().message;
  const std::vector<MountEntry> expected = {
      {"/dev/root", "/", "ext4"},
      {"/dev/mapper/vg-root", "/home", "xfs"},
  };
  EXPECT_EQ(*table, expected);
}

TEST_F(DeviceResolution, MountTableFailures) {
  ScopedEnv proc{"HOST_PROC", tree.path("proc")};
  // Neither file exists, and the error names mounts, the fallback.
  auto none = ReadMountTable();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message,
            "open " + tree.path("proc/1/mounts") + ": no such file or directory");

  // The blank second line fails the whole table, although the first line is good.
  tree.write("proc/1/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n\n");
  auto empty = ReadMountTable();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message,
            "found invalid mountinfo line in file " + tree.path("proc/1/mountinfo") + ":  ");

  // One root device without a block link also ends the reading; its row is not skipped.
  tree.write("proc/1/mountinfo", "1 0 9:9 / / rw - ext4 /dev/root rw\n");
  auto noLink = ReadMountTable();
  ASSERT_FALSE(noLink.ok());
  EXPECT_EQ(noLink.error().message,
            "readlink " + tree.path("sys/dev/block/9:9") + ": no such file or directory");
}

}  // namespace
}  // namespace bv::sys
