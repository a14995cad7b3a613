/*
 * Checks which lines of diskstats are reported and how their counters are read. Parsing tests work
 * on literal text, isReportedDisk is tested on bare device names, and the last test reads a file
 * under a temporary process root. Names are filtered before counters are parsed, so bad numbers
 * matter just for devices that are reported.
 */
#include "sysreadings/proc/diskstats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sysreadings/text/line_reader.hpp"
#include "unit/sysreadings/proc/proc_root.hpp"

namespace bv::sys {
namespace {

// A line of kernel 5.5 and later: eleven counters 1..11, then discard and
// flush counters.
std::string line(const std::string& name) {
  // Major, minor, name and 17 counters make 20 fields; the padding in front must not count as a
  // field.
  return "   8       0 " + name + " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n";
}

std::vector<std::string> namesOf(const std::vector<DiskStats>& disks) {
  std::vector<std::string> names;
  for (const DiskStats& disk : disks) names.push_back(disk.name);
  return names;
}

// The eleven values all differ, so a counter landing in its neighbour's member shows up. The six
// after them have no member here.
TEST(ParseDiskstats, TheElevenCountersByPosition) {
  auto disks = parseDiskstats(splitLines(
      " 259       0 nvme0n1 146 7 9306 58 2000 30 40000 900 2 1100 1300 0 0 0 0 50 20\n"));
  ASSERT_TRUE(disks.ok()) << disks.error().message;
  ASSERT_EQ(disks->size(), 1u);
  const DiskStats& d = disks->front();
  EXPECT_EQ(d.name, "nvme0n1");
  EXPECT_EQ((std::vector<std::uint64_t>{d.readsCompleted, d.readsMerged, d.sectorsRead, d.readMs,
                                        d.writesCompleted, d.writesMerged, d.sectorsWritten,
                                        d.writeMs, d.ioInProgress, d.ioMs, d.weightedIoMs}),
            (std::vector<std::uint64_t>{146, 7, 9306, 58, 2000, 30, 40000, 900, 2, 1100, 1300}));
}

// A line with fewer than 14 fields is passed over, as a reading cut short would leave one. A full
// line with a bad counter fails the whole reading, and the sda line before it is lost as well. The
// bad value is "1O", with a letter O in place of the zero.
TEST(ParseDiskstats, SelectsLinesAndFailsOnABadCounter) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
    std::string error;  // "": parsed
  };
  const Case cases[] = {
      {"kernel 2.6 lines, 14 fields", "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n", {"sda"}, ""},
      {"partitions and scratch devices left out",
       line("loop0") + line("sda") + line("sda1") + line("nvme0n1p2") + line("ram0") + line("dm-0"),
       {"sda", "dm-0"},
       ""},
      {"a short line passed over", "8 0 sdb 1 2 3 4 5 6 7 8 9 10\n" + line("sdc"), {"sdc"}, ""},
      {"cut in the middle of the last line (no line feed)",
       line("sda") + "8 16 sdb 1 2 3",
       {"sda"},
       ""},
      {"empty", "", {}, ""},
      {"a bad counter fails the reading",
       line("sda") + "8 16 sdb 1 2 3 4 5 6 7 8 9 1O 11\n",
       {},
       R"(parsing "1O": invalid syntax)"},
      {"a bad counter of a device left out is not read",
       "8 1 sda1 x x x x x x x x x x x\n",
       {},
       ""},
  };
  for (const auto& c : cases) {
    auto disks = parseDiskstats(splitLines(c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(disks.ok()) << c.what;
      EXPECT_EQ(disks.error().message, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(disks.ok()) << c.what << ": " << disks.error().message;
    EXPECT_EQ(namesOf(*disks), c.names) << c.what;
  }
}

// A final digit does not settle the matter: sda1 is a partition, while md0, sr0 and nvme0n1 are
// whole disks. Names that end in a digit mark a partition with p and a number, as in nvme0n1p1.
// Loop, ram, zram and floppy devices are left out even when whole.
TEST(IsReportedDisk, WholeDisksOnly) {
  for (const char* name :
       {"sda", "sdaa", "vdb", "xvda", "hdc", "nvme0n1", "mmcblk0", "md0", "md127", "dm-0", "dm-12",
        "nbd0", "sr0", "mmcblk0boot0", "bcache0", "zd16", "rbd0"}) {
    EXPECT_TRUE(isReportedDisk(name)) << name;
  }
  for (const char* name : {"sda1", "sdaa12", "vdb2", "xvda1", "hdc3", "nvme0n1p1", "mmcblk0p2",
                           "md0p1", "loop0", "loop12", "loop0p1", "ram0", "zram1", "fd0"}) {
    EXPECT_FALSE(isReportedDisk(name)) << name;
  }
}

TEST(ReadDiskstats, AMissingFileIsAnError) {
  testing::ProcRoot root;
  EXPECT_EQ(ReadDiskstats().error().message,
            "open " + root.dir() + "/diskstats: no such file or directory");
  // The same root now gets the file, so this also shows that the earlier failure is not kept.
  root.write("diskstats", line("vda"));
  auto disks = ReadDiskstats();
  ASSERT_TRUE(disks.ok()) << disks.error().message;
  EXPECT_EQ(namesOf(*disks), std::vector<std::string>{"vda"});
}

}  // namespace
}  // namespace bv::sys
