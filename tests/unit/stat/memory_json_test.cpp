/*
 * Checks how memToJson lays out its result: one object with a "virtual" and a "swap" record whose
 * members come in a fixed order. The input structs are filled with numbers that differ within each
 * struct, so two fields mixed up show as a wrong value under a key. Both records then go through
 * expectRecord, which holds them against a hand-written list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stat/stat.hpp"

namespace bv::stat {
namespace {

using Member = std::pair<std::string, json::Value>;

// Compares a record member by member: key, kind (unsigned or double) and value.
void expectRecord(const json::Value& value, const std::vector<Member>& expected) {
  // Members are reached by index here, so a right key in the wrong place fails too.
  const auto& members = value.as<json::Record>().members;
  // Stops before expected[i] could be read past its end. An ASSERT in a helper leaves the helper
  // alone, and the calling test goes on.
  ASSERT_EQ(members.size(), expected.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& [key, want] = expected[i];
    EXPECT_EQ(members[i].first, key) << "member " << i;
    const json::Value& got = members[i].second;
    // The expected value picks the kind, and the actual value is read only once its kind is
    // confirmed.
    if (want.is<double>()) {
      ASSERT_TRUE(got.is<double>()) << key;
      // Exact comparison works because 4.5 and 66.5 have exact binary forms.
      EXPECT_EQ(got.as<double>(), want.as<double>()) << key;
    } else {
      ASSERT_TRUE(got.is<std::uint64_t>()) << key;
      EXPECT_EQ(got.as<std::uint64_t>(), want.as<std::uint64_t>()) << key;
    }
  }
}

TEST(MemToJson, VirtualAndSwapRecordsInDeclaredOrder) {
  // Each number is the field's place in the expected list; usedPercent, the fourth, takes 4.5 to
  // be a double.
  sys::VirtualMemory m;
  m.total = 1, m.available = 2, m.used = 3, m.usedPercent = 4.5, m.free = 5, m.active = 6;
  m.inactive = 7, m.wired = 8, m.laundry = 9, m.buffers = 10, m.cached = 11, m.writeback = 12;
  m.dirty = 13, m.writebacktmp = 14, m.shared = 15, m.slab = 16, m.sreclaimable = 17;
  m.sunreclaim = 18, m.pagetables = 19, m.swapcached = 20, m.commitlimit = 21;
  m.committedas = 22, m.hightotal = 23, m.highfree = 24, m.lowtotal = 25, m.lowfree = 26;
  m.swaptotal = 27, m.swapfree = 28, m.mapped = 29, m.vmalloctotal = 30, m.vmallocused = 31;
  m.vmallocchunk = 32, m.hugepagestotal = 33, m.hugepagesfree = 34, m.hugepagesize = 35;
  // Designated initializers must follow the declaration order, so reordering these SwapMemory
  // fields stops this from compiling.
  sys::SwapMemory s{.total = 1, .used = 2, .free = 3, .usedPercent = 66.5, .sin = 5, .sout = 6,
                    .pgin = 7, .pgout = 8, .pgfault = 9, .pgmajfault = 10};

  json::Value mem = memToJson(m, s);
  const auto& object = mem.as<json::Object>();
  ASSERT_EQ(object.size(), 2u);

  // u[n] equals n, typed so that the expected values carry the unsigned kind expectRecord asks
  // for.
  const std::uint64_t u[36] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                               24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
  expectRecord(object.at("virtual"),
               {{"total", u[1]}, {"available", u[2]}, {"used", u[3]}, {"usedPercent", 4.5},
                {"free", u[5]}, {"active", u[6]}, {"inactive", u[7]}, {"wired", u[8]},
                {"laundry", u[9]}, {"buffers", u[10]}, {"cached", u[11]},
                {"writeback", u[12]}, {"dirty", u[13]}, {"writebacktmp", u[14]},
                {"shared", u[15]}, {"slab", u[16]}, {"sreclaimable", u[17]},
                {"sunreclaim", u[18]}, {"pagetables", u[19]}, {"swapcached", u[20]},
                {"commitlimit", u[21]}, {"committedas", u[22]}, {"hightotal", u[23]},
                {"highfree", u[24]}, {"lowtotal", u[25]}, {"lowfree", u[26]},
                {"swaptotal", u[27]}, {"swapfree", u[28]}, {"mapped", u[29]},
                {"vmalloctotal", u[30]}, {"vmallocused", u[31]}, {"vmallocchunk", u[32]},
                {"hugepagestotal", u[33]}, {"hugepagesfree", u[34]}, {"hugepagesize", u[35]}});
  // 66.5 must be passed through: worked out from used 2 and total 1 it would be 200.
  expectRecord(object.at("swap"),
               {{"total", u[1]}, {"used", u[2]}, {"free", u[3]}, {"usedPercent", 66.5},
                {"sin", u[5]}, {"sout", u[6]}, {"pgin", u[7]}, {"pgout", u[8]},
                {"pgfault", u[9]}, {"pgmajfault", u[10]}});
}

}  // namespace
}  // namespace bv::stat
