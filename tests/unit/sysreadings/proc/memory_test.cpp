/*
 * Checks the memory and swap readings, from the parsing of single lines up to the finished
 * records. The parsers and calculations (parseMeminfo, sumLowWatermarks, estimateAvailable,
 * swapFrom) are tested on literal input. The readers are then tested on files under a temporary
 * process root, with FakeSystem supplying the page size and swap figures. Sizes in meminfo are in
 * kB and watermarks in pages, while the results are in bytes, so many expected values are products
 * of 1024 or of the page size.
 */
#include "sysreadings/proc/memory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sysreadings/text/line_reader.hpp"
#include "unit/sysreadings/proc/proc_root.hpp"

namespace bv::sys {
namespace {

// Answers just what the memory readings ask for: sysinfo and the page size. Other calls that can
// report an error do so, which makes an unplanned use visible.
class FakeSystem final : public System {
 public:
  Result<SysInfo> swapInfo = SysInfo{};
  std::uint64_t page = 4096;

  Result<UnameInfo> uname() const override { return Error{"not faked"}; }
  Result<SysInfo> sysinfo() const override { return swapInfo; }
  std::uint64_t pageSize() const override { return page; }
  Result<FsStats> statfs(const std::string&) const override { return Error{"not faked"}; }
  std::uint64_t nowSeconds() const override { return 0; }
  Result<std::string> runCommand(const std::string&, const std::vector<std::string>&,
                                 const CommandOptions&) const override {
    return Error{"not faked"};
  }
};

Result<MeminfoValues> parse(const std::string& text) { return parseMeminfo(splitLines(text)); }

// Each key has its own number, so a value stored in the wrong member shows up. Values are
// multiplied by 1024 except the two HugePages counts, which carry no unit. SReclaimable is not yet
// part of cached at this stage.
TEST(ParseMeminfo, EveryRecognisedKeyLandsInItsMember) {
  auto parsed = parse(
      "MemTotal:        1 kB\nMemFree: 2 kB\nMemAvailable: 3 kB\nBuffers: 4 kB\nCached: 5 kB\n"
      "SwapCached: 6 kB\nActive: 7 kB\nInactive: 8 kB\nActive(anon): 9 kB\n"
      "Inactive(anon): 10 kB\nActive(file): 11 kB\nInactive(file): 12 kB\nUnevictable: 13 kB\n"
      "HighTotal: 14 kB\nHighFree: 15 kB\nLowTotal: 16 kB\nLowFree: 17 kB\nSwapTotal: 18 kB\n"
      "SwapFree: 19 kB\nDirty: 20 kB\nWriteback: 21 kB\nMapped: 22 kB\nShmem: 23 kB\n"
      "Slab: 24 kB\nSReclaimable: 25 kB\nSUnreclaim: 26 kB\nPageTables: 27 kB\n"
      "WritebackTmp: 28 kB\nCommitLimit: 29 kB\nCommitted_AS: 30 kB\nVmallocTotal: 31 kB\n"
      "VmallocUsed: 32 kB\nVmallocChunk: 33 kB\nHugePages_Total: 34\nHugePages_Free: 35\n"
      "Hugepagesize: 36 kB\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const VirtualMemory& m = parsed->memory;
  const std::uint64_t k = 1024;
  EXPECT_EQ(m.total, 1 * k);
  EXPECT_EQ(m.free, 2 * k);
  EXPECT_EQ(m.available, 3 * k);
  EXPECT_EQ(m.buffers, 4 * k);
  EXPECT_EQ(m.cached, 5 * k);  // SReclaimable is added later, by the reader
  EXPECT_EQ(m.swapcached, 6 * k);
  EXPECT_EQ(m.active, 7 * k);
  EXPECT_EQ(m.inactive, 8 * k);
  EXPECT_EQ(parsed->activeFile, 11 * k);
  EXPECT_EQ(parsed->inactiveFile, 12 * k);
  EXPECT_EQ(m.hightotal, 14 * k);
  EXPECT_EQ(m.highfree, 15 * k);
  EXPECT_EQ(m.lowtotal, 16 * k);
  EXPECT_EQ(m.lowfree, 17 * k);
  EXPECT_EQ(m.swaptotal, 18 * k);
  EXPECT_EQ(m.swapfree, 19 * k);
  EXPECT_EQ(m.dirty, 20 * k);
  EXPECT_EQ(m.writeback, 21 * k);
  EXPECT_EQ(m.mapped, 22 * k);
  EXPECT_EQ(m.shared, 23 * k);
  EXPECT_EQ(m.slab, 24 * k);
  EXPECT_EQ(m.sreclaimable, 25 * k);
  EXPECT_EQ(m.sunreclaim, 26 * k);
  EXPECT_EQ(m.pagetables, 27 * k);
  EXPECT_EQ(m.writebacktmp, 28 * k);
  EXPECT_EQ(m.commitlimit, 29 * k);
  EXPECT_EQ(m.committedas, 30 * k);
  EXPECT_EQ(m.vmalloctotal, 31 * k);
  EXPECT_EQ(m.vmallocused, 32 * k);
  EXPECT_EQ(m.vmallocchunk, 33 * k);
  EXPECT_EQ(m.hugepagestotal, 34u);
  EXPECT_EQ(m.hugepagesfree, 35u);
  EXPECT_EQ(m.hugepagesize, 36 * k);
  // No key in the text feeds wired or laundry, so they keep their zero.
  EXPECT_EQ(m.wired, 0u);
  EXPECT_EQ(m.laundry, 0u);
  // The flags separate a key that is absent from one whose value is 0. The way available memory is
  // worked out depends on which keys are present.
  EXPECT_TRUE(parsed->hasMemAvailable && parsed->hasActiveFile && parsed->hasInactiveFile &&
              parsed->hasSReclaimable);
}

// Each case is judged by MemTotal alone, where 0 means the line was not taken. In the exact-key
// case "MemTotal : 2 kB" matches once trimmed, while the lower-case and longer names do not, so
// the result is 2 * 1024 = 2048.
TEST(ParseMeminfo, LineRules) {
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t total;
  };
  const Case cases[] = {
      {"two colons skip even a recognised key", "MemTotal: 5: kB\n", 0},
      {"no colon skipped", "MemTotal 5 kB\n", 0},
      {"key and value trimmed", "\t MemTotal \t:\t 4096 kB \r\n", 4194304},
      {"unit may be absent", "MemTotal: 4\n", 4096},
      {"every \" kB\" deleted", "MemTotal: 4 kB kB\n", 4096},
      {"later line overwrites", "MemTotal: 1 kB\nMemTotal: 2 kB\n", 2048},
      {"key compared exactly", "memtotal: 1 kB\nMemTotal : 2 kB\nMemTotalX: 3 kB\n", 2048},
      {"other keys' values never parsed", "Percpu: junk\nMemTotal: 1 kB\n", 1024},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.what << ": " << parsed.error().message;
    EXPECT_EQ(parsed->memory.total, c.total) << c.what;
  }
}

// One bad value fails the whole parse, even after a good MemTotal line. Deleting " kB" from "1 2
// kB" leaves "1 2", which is no number. The 20-digit value has valid syntax but exceeds the 64-bit
// maximum of about 1.8e19, hence the different message.
TEST(ParseMeminfo, MalformedValueOfARecognisedKeyFails) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"MemTotal: 12a kB\n", R"(parsing "12a": invalid syntax)"},
      {"MemFree:\n", R"(parsing "": invalid syntax)"},
      {"Buffers: -1 kB\n", R"(parsing "-1": invalid syntax)"},
      {"Dirty: 1 2 kB\n", R"(parsing "1 2": invalid syntax)"},
      {"Unevictable: x\n", R"(parsing "x": invalid syntax)"},
      {"Active(file): 99999999999999999999 kB\n",
       R"(parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto parsed = parse("MemTotal: 1 kB\n" + c.line);
    ASSERT_FALSE(parsed.ok()) << c.line;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// The sum is in pages, here 100 + 28 = 128 over two zones; the caller has to turn it into bytes.
// Unlike meminfo, a value that cannot be parsed is passed over and does not fail the reading.
TEST(SumLowWatermarks, AddsSecondFieldsOfLinesStartingWithLow) {
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t pages;
  };
  const Case cases[] = {
      {"two zones", "Node 0, zone DMA\n        low      100\nNode 0, zone Normal\n  low 28\n", 128},
      {"prefix is enough", "lowmem 5\nlow 1\n", 6},
      {"other first fields ignored", "min 50\nhigh 60\n  pages free 3\n", 0},
      {"no second field adds nothing", "low\n\n   \nlow 2\n", 2},
      {"unparseable value adds nothing", "low x\nlow -3\nlow 4\n", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sumLowWatermarks(splitLines(c.text)), c.pages) << c.what;
  }
}

// The estimate is free - low, plus page cache and slab, each reduced by the smaller of its half
// and low. For the large watermark that is 1024000 - 524288 + (614400 - 307200) + (102400 - 51200)
// = 858112. In the last case 10 - 4096 would be negative, and the result stops at 0.
TEST(EstimateAvailable, KeepsHalfOrAllButTheWatermark) {
  struct Case {
    const char* what;
    std::uint64_t free, activeFile, inactiveFile, sreclaimable, low, expected;
  };
  const Case cases[] = {
      // Watermark above both halves: half of each is kept.
      {"large watermark", 1024000, 409600, 204800, 102400, 524288, 858112},
      // Watermark below both halves: all but the watermark is kept.
      {"small watermark", 1024000, 409600, 204800, 102400, 4096, 1728512},
      // Halving drops the remainder: 3 / 2 = 1, 5 / 2 = 2.
      {"odd sizes", 100, 3, 0, 5, 10, 95},
      {"nothing to make up for the watermark", 10, 0, 0, 0, 4096, 0},
  };
  for (const auto& c : cases) {
    MeminfoValues values;
    values.memory.free = c.free;
    values.activeFile = c.activeFile;
    values.inactiveFile = c.inactiveFile;
    values.memory.sreclaimable = c.sreclaimable;
    EXPECT_EQ(estimateAvailable(values, c.low), c.expected) << c.what;
  }
}

// MemTotal 4096 kB and free + buffers + Cached + SReclaimable = 2048 kB.
const std::string kMeminfoBase =
    "MemTotal: 4096 kB\nMemFree: 1000 kB\nBuffers: 548 kB\nCached: 300 kB\n";
// The two zones add up to 128 pages, which is 524288 bytes with the default page size of 4096.
const std::string kZoneinfo = "Node 0, zone DMA\n  low 100\nNode 0, zone Normal\n  low 28\n";

// SReclaimable is added to cached: 300 + 200 = 500 kB, or 512000 bytes. Used is what remains, 4096
// - 1000 - 548 - 500 = 2048 kB, hence 50 percent. MemAvailable is taken as given, so the zoneinfo
// file has no influence here.
TEST(ReadVirtualMemory, DerivesCachedUsedAndPercent) {
  testing::ProcRoot root;
  root.write("meminfo", kMeminfoBase + "SReclaimable: 200 kB\nMemAvailable: 3000 kB\n");
  root.write("zoneinfo", kZoneinfo);
  auto memory = ReadVirtualMemory(FakeSystem{});
  ASSERT_TRUE(memory.ok()) << memory.error().message;
  EXPECT_EQ(memory->cached, 512000u);
  EXPECT_EQ(memory->sreclaimable, 204800u);
  EXPECT_EQ(memory->available, 3072000u);
  EXPECT_EQ(memory->used, 2097152u);
  EXPECT_EQ(memory->usedPercent, 50.0);
}

// The estimate needs zoneinfo as well as all three optional keys; if one is missing, available
// falls back to free + cached. That is 1024000 + 512000 = 1536000, or 1024000 + 307200 = 1331200
// when there is no SReclaimable to add to cached.
TEST(ReadVirtualMemory, AvailableWithoutMemAvailable) {
  struct Case {
    const char* what;
    std::string meminfo;
    bool withZoneinfo;
    std::uint64_t available;
  };
  const std::string allThree = "SReclaimable: 200 kB\nActive(file): 400 kB\nInactive(file): 200 kB\n";
  const Case cases[] = {
      // 1024000 free - 524288 low + 307200 page cache kept + 102400 slab kept
      {"estimate from zoneinfo", kMeminfoBase + allThree, true, 909312},
      {"no zoneinfo: free + cached", kMeminfoBase + allThree, false, 1536000},
      {"no Active(file): cached + free",
       kMeminfoBase + "SReclaimable: 200 kB\nInactive(file): 200 kB\n", true, 1536000},
      {"no SReclaimable: cached + free",
       kMeminfoBase + "Active(file): 400 kB\nInactive(file): 200 kB\n", true, 1331200},
  };
  for (const auto& c : cases) {
    // A new root for each case keeps the zoneinfo of the first one out of the case that must not
    // have it.
    testing::ProcRoot root;
    root.write("meminfo", c.meminfo);
    if (c.withZoneinfo) root.write("zoneinfo", kZoneinfo);
    auto memory = ReadVirtualMemory(FakeSystem{});
    ASSERT_TRUE(memory.ok()) << c.what << ": " << memory.error().message;
    EXPECT_EQ(memory->available, c.available) << c.what;
  }
}

// The watermark is one page, and being smaller than half of the page cache and half of the slab it
// is subtracted three times. Assuming 4096-byte pages would give 1830912, so the expected value
// proves that the system's page size is used.
TEST(ReadVirtualMemory, WatermarkScalesWithThePageSize) {
  testing::ProcRoot root;
  root.write("meminfo", kMeminfoBase +
                            "SReclaimable: 200 kB\nActive(file): 400 kB\nInactive(file): 200 kB\n");
  root.write("zoneinfo", "low 1\n");
  FakeSystem system;
  system.page = 65536;
  // 1024000 - 65536 + (614400 - 65536) + (204800 - 65536)
  EXPECT_EQ(ReadVirtualMemory(system)->available, 1646592u);
}

// Here a missing file is no error, and the percentage is 0 rather than the NaN that 0 / 0 would
// give.
TEST(ReadVirtualMemory, MissingOrEmptyMeminfoGivesZeros) {
  for (bool present : {false, true}) {
    testing::ProcRoot root;
    if (present) root.write("meminfo", "");
    auto memory = ReadVirtualMemory(FakeSystem{});
    ASSERT_TRUE(memory.ok()) << memory.error().message;
    EXPECT_EQ(memory->total, 0u);
    EXPECT_EQ(memory->available, 0u);
    EXPECT_EQ(memory->used, 0u);
    EXPECT_EQ(memory->usedPercent, 0.0);
  }
}

// Where zeros would pass for a reading (/metrics), nothing read is an error.
TEST(ReadVirtualMemoryStrictly, NothingReadFailsAndTheRestIsAsForStat) {
  struct Case {
    const char* what;
    std::optional<std::string> meminfo;  // nothing: no file
    std::string error;                   // "": the same record as ReadVirtualMemory
  };
  // The process root is known once a case runs, so the expected message holds {root} as a marker
  // to be replaced. The last case shows that the presence of the MemTotal line counts, not its
  // value.
  const Case cases[] = {
      {"no meminfo", std::nullopt, "open {root}/meminfo: no such file or directory"},
      {"empty meminfo", "", "no \"MemTotal\" line in meminfo"},
      {"cut before MemTotal", "MemFree: 1000 kB\n", "no \"MemTotal\" line in meminfo"},
      {"malformed", "MemTotal: 12a kB\n", R"(parsing "12a": invalid syntax)"},
      {"whole", kMeminfoBase + "SReclaimable: 200 kB\nMemAvailable: 3000 kB\n", ""},
      {"MemTotal of 0 is still read", "MemTotal: 0 kB\n", ""},
  };
  for (const auto& c : cases) {
    testing::ProcRoot root;
    // zoneinfo is there in every case, so a failure can come just from meminfo.
    root.write("zoneinfo", kZoneinfo);
    if (c.meminfo) root.write("meminfo", *c.meminfo);
    auto strict = ReadVirtualMemoryStrictly(FakeSystem{});
    if (!c.error.empty()) {
      ASSERT_FALSE(strict.ok()) << c.what;
      std::string expected = c.error;
      if (auto at = expected.find("{root}"); at != std::string::npos) {
        // 6 is the length of the {root} marker.
        expected.replace(at, 6, root.dir());
      }
      EXPECT_EQ(strict.error().message, expected) << c.what;
      continue;
    }
    // Both readers see the same files, so their records can be compared member by member.
    auto lenient = ReadVirtualMemory(FakeSystem{});
    ASSERT_TRUE(strict.ok()) << c.what << ": " << strict.error().message;
    ASSERT_TRUE(lenient.ok()) << c.what;
    EXPECT_EQ(strict->total, lenient->total) << c.what;
    EXPECT_EQ(strict->available, lenient->available) << c.what;
    EXPECT_EQ(strict->used, lenient->used) << c.what;
    EXPECT_EQ(strict->cached, lenient->cached) << c.what;
  }
}

// Free, buffers and cached add up to 110 kB, more than the total of 100 kB. Unsigned subtraction
// would wrap round to a huge number, so used must stop at 0.
TEST(ReadVirtualMemory, UsedStopsAtZero) {
  testing::ProcRoot root;
  root.write("meminfo", "MemTotal: 100 kB\nMemFree: 60 kB\nBuffers: 30 kB\nCached: 20 kB\n");
  auto memory = ReadVirtualMemory(FakeSystem{});
  ASSERT_TRUE(memory.ok()) << memory.error().message;
  EXPECT_EQ(memory->used, 0u);
  EXPECT_EQ(memory->usedPercent, 0.0);
}

// The lenient reader forgives a missing or empty file, but not a value it cannot parse.
TEST(ReadVirtualMemory, MalformedValueFailsTheReading) {
  testing::ProcRoot root;
  root.write("meminfo", "MemTotal: 12a kB\n");
  auto memory = ReadVirtualMemory(FakeSystem{});
  ASSERT_FALSE(memory.ok());
  EXPECT_EQ(memory.error().message, R"(parsing "12a": invalid syntax)");
}

// sysinfo counts swap in units of memUnit: 1000 * 4096 = 4096000 bytes in total and 250 * 4096 =
// 1024000 free. The difference, 3072000, is 75 percent of the total.
TEST(SwapFrom, SizesTimesTheMemoryUnit) {
  SwapMemory swap = swapFrom(SysInfo{.totalSwap = 1000, .freeSwap = 250, .memUnit = 4096}, {});
  EXPECT_EQ(swap.total, 4096000u);
  EXPECT_EQ(swap.free, 1024000u);
  EXPECT_EQ(swap.used, 3072000u);
  EXPECT_EQ(swap.usedPercent, 75.0);
}

// A machine without swap must give 0 percent, so the division by a total of 0 has to be avoided.
TEST(SwapFrom, NoSwapGivesZeros) {
  SwapMemory swap = swapFrom(SysInfo{.totalSwap = 0, .freeSwap = 0, .memUnit = 1}, {});
  EXPECT_EQ(swap.total, 0u);
  EXPECT_EQ(swap.used, 0u);
  EXPECT_EQ(swap.free, 0u);
  EXPECT_EQ(swap.usedPercent, 0.0);
}

// Each counter is multiplied by 4096, the fault counts included: pgfault 10 becomes 40960. A later
// valid line replaces an earlier one, while a bad one leaves the earlier value in place, so
// pswpout stays at 4 * 4096 = 16384.
TEST(SwapFrom, VmstatCountersTimes4096) {
  SwapMemory swap = swapFrom(SysInfo{}, splitLines("nr_free_pages 7\npswpin 3\npswpout 4\n"
                                                   "pgpgin 5\npgpgout 6\npgfault 10\n"
                                                   "pgmajfault 1\npgmajfault 2\n"
                                                   "pswpout x\npgpgin\n"));
  EXPECT_EQ(swap.sin, 12288u);
  EXPECT_EQ(swap.sout, 16384u);   // the bad later line is skipped
  EXPECT_EQ(swap.pgin, 20480u);   // so is the one without a value
  EXPECT_EQ(swap.pgout, 24576u);
  EXPECT_EQ(swap.pgfault, 40960u);
  EXPECT_EQ(swap.pgmajfault, 8192u);  // a later line overwrites
}

TEST(SwapFrom, UnparseableCounterStaysZero) {
  EXPECT_EQ(swapFrom(SysInfo{}, splitLines("pswpin abc\n")).sin, 0u);
}

// Joins both sources in one record: sin comes from vmstat as 3 * 4096, used from sysinfo as 8 - 2
// with a unit of 1.
TEST(ReadSwap, ReadsVmstatUnderTheProcessRoot) {
  testing::ProcRoot root;
  root.write("vmstat", "pswpin 3\n");
  FakeSystem system;
  system.swapInfo = SysInfo{.totalSwap = 8, .freeSwap = 2, .memUnit = 1};
  auto swap = ReadSwap(system);
  ASSERT_TRUE(swap.ok()) << swap.error().message;
  EXPECT_EQ(swap->sin, 12288u);
  EXPECT_EQ(swap->used, 6u);
}

// Without vmstat the paging counters stay 0 and the reading still succeeds.
TEST(ReadSwap, MissingVmstatIsNoError) {
  testing::ProcRoot root;
  auto swap = ReadSwap(FakeSystem{});
  ASSERT_TRUE(swap.ok()) << swap.error().message;
  EXPECT_EQ(swap->sin, 0u);
}

// The swap sizes have no other source, so this failure is passed on with its message unchanged.
TEST(ReadSwap, SysinfoFailureIsTheError) {
  testing::ProcRoot root;
  FakeSystem system;
  system.swapInfo = Error{"sysinfo: operation not permitted"};
  auto swap = ReadSwap(system);
  ASSERT_FALSE(swap.ok());
  EXPECT_EQ(swap.error().message, "sysinfo: operation not permitted");
}

}  // namespace
}  // namespace bv::sys
