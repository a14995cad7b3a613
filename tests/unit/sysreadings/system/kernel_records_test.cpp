// The kernel's records as the agent sees them on every target, 32-bit ARM
// included: these run under qemu there, where unsigned long is 32 bits.
#include "sysreadings/system/kernel_records.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <ctime>

#include "sysreadings/proc/memory.hpp"
#include "sysreadings/disks/usage.hpp"

namespace bv::sys {
namespace {

TEST(KernelRecords, SwapSizesAreMultipliedInSixtyFourBits) {
  // The largest size a 32-bit sysinfo can state, in 4 KiB units: 16 TiB,
  // far beyond what a 32-bit product could hold.
  struct sysinfo info {};
  info.uptime = LONG_MAX;
  info.totalswap = 0xFFFFFFFFUL;
  info.freeswap = 0xFFFFFFFFUL - 1;
  info.mem_unit = 4096;
  const SysInfo widened = sysInfoFrom(info);
  EXPECT_EQ(widened.uptimeSeconds, static_cast<std::int64_t>(LONG_MAX));

  const SwapMemory swap = swapFrom(widened, {});
  EXPECT_EQ(swap.total, 0xFFFFFFFFULL * 4096);
  EXPECT_EQ(swap.free, (0xFFFFFFFFULL - 1) * 4096);
  EXPECT_EQ(swap.used, 4096u);
}

TEST(KernelRecords, BlockCountsKeepTheirSixtyFourBits) {
  // A 16 PiB filesystem in 4 KiB blocks: 2^42 blocks, which need more than 32 bits.
  struct statfs64 stats {};
  stats.f_bsize = 4096;
  stats.f_blocks = 1ULL << 42;
  stats.f_bfree = 1ULL << 41;
  stats.f_bavail = 1ULL << 40;
  stats.f_files = 1ULL << 33;
  stats.f_ffree = 1ULL << 32;
  const UsageRecord usage = usageFromStats(fsStatsFrom(stats));
  EXPECT_EQ(usage.total, 1ULL << 54);
  EXPECT_EQ(usage.free, 1ULL << 52);
  EXPECT_EQ(usage.used, 1ULL << 53);
  EXPECT_DOUBLE_EQ(usage.percent, 200.0 / 3);
}

TEST(KernelRecords, TimesAndFileOffsetsAreSixtyFourBitOnEveryTarget) {
  // Without them a 32-bit build stops telling the time in 2038, and stat()
  // fails with EOVERFLOW on files whose inode numbers exceed 32 bits.
  EXPECT_EQ(sizeof(std::time_t), 8u);
  EXPECT_EQ(sizeof(off_t), 8u);
  EXPECT_EQ(sizeof(ino_t), 8u);
  EXPECT_GT(liveSystem().nowSeconds(), 1700000000u);
}

}  // namespace
}  // namespace bv::sys
