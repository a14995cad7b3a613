/*
 * Checks the network reading in three stages: parsing interface counters from text, combining two
 * samples into rates and totals, and reading net/dev under a temporary process root. Parser tests
 * pass text through parse, and throughput tests mostly build their samples with sample, where only
 * received bytes are given. Rates are expected as doubles equal to twice the counter difference,
 * while totals are integers taken from the second sample.
 */
#include "sysreadings/proc/net.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sysreadings/text/line_reader.hpp"
#include "unit/sysreadings/proc/proc_root.hpp"

namespace bv::sys {
namespace {

// Two lines, because the parser drops the first two whatever they hold; an interface line put
// there would be lost.
const std::string kHeaders =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// An interface line whose other counters are 1..15 by field position.
std::string devLine(const std::string& name, std::uint64_t rx, std::uint64_t tx) {
  return "  " + name + ": " + std::to_string(rx) + " 1 2 3 4 5 6 7 " + std::to_string(tx) +
         " 9 10 11 12 13 14 15\n";
}

Result<NicSample> parse(const std::string& text) { return parseNicCounters(splitLines(text)); }

// Keeps the order of the list, on which pairing by position depends, and allows repeated names,
// which a map would not.
NicSample sample(const std::vector<std::pair<std::string, std::uint64_t>>& rxByName) {
  NicSample out;
  for (const auto& [name, rx] : rxByName) out.push_back({.name = name, .rxBytes = rx});
  return out;
}

TEST(ParseNicCounters, ReadsTheTenCountersOfEachInterface) {
  // The values differ so that a shifted index shows up: fields 0 to 4 and 8 to 12 are checked, and
  // the values 15 to 17 and 25 to 27 must not appear among them.
  auto parsed = parse(kHeaders + "    eth0: 100 11 12 13 14 15 16 17 200 21 22 23 24 25 26 27\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 1u);
  const NicCounters& c = (*parsed)[0];
  EXPECT_EQ(c.name, "eth0");
  EXPECT_EQ((std::vector<std::uint64_t>{c.rxBytes, c.rxPackets, c.rxErrors, c.rxDrops, c.rxFifo}),
            (std::vector<std::uint64_t>{100, 11, 12, 13, 14}));
  EXPECT_EQ((std::vector<std::uint64_t>{c.txBytes, c.txPackets, c.txErrors, c.txDrops, c.txFifo}),
            (std::vector<std::uint64_t>{200, 21, 22, 23, 24}));
}

TEST(ParseNicCounters, SelectsLines) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
  };
  // The first case puts interface lines where the headers belong, since the real headers hold no
  // colon and would be skipped anyway. Thirteen fields are needed because sent fifo, the last one
  // read, is field 12; fields 5 to 7 and 13 are not parsed, so an x passes there.
  const Case cases[] = {
      {"headers skipped by position", devLine("h1", 1, 1) + devLine("h2", 1, 1) + devLine("a", 1, 1),
       {"a"}},
      {"name is the text before the last colon, trimmed",
       kHeaders + "\t odd:name :1 1 2 3 4 5 6 7 8 9 10 11 12\n", {"odd:name"}},
      {"no space after the colon", kHeaders + "eth1:1 1 2 3 4 5 6 7 8 9 10 11 12\n", {"eth1"}},
      {"line without colon skipped", kHeaders + "eth0 1 1 2 3 4 5 6 7 8 9 10 11 12\n" +
                                         devLine("b", 1, 1), {"b"}},
      {"empty name skipped", kHeaders + "   : 1 1 2 3 4 5 6 7 8 9 10 11 12\n" + devLine("b", 1, 1),
       {"b"}},
      {"fewer than 13 fields skipped", kHeaders + "eth0: 1 1 2 3 4 5 6 7 8 9 10 11\n", {}},
      {"no fields skipped", kHeaders + "eth0:\n", {}},
      {"bad unread fields are harmless", kHeaders + "eth0: 1 1 2 3 4 x x x 8 9 10 11 12 x\n",
       {"eth0"}},
      {"headers only", kHeaders, {}},
      {"one line", "Inter-|\n", {}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.what << ": " << parsed.error().message;
    std::vector<std::string> names;
    for (const auto& counters : *parsed) names.push_back(counters.name);
    EXPECT_EQ(names, c.names) << c.what;
  }
}

TEST(ParseNicCounters, ABadParsedFieldFailsTheReading) {
  struct Case {
    std::string line;
    std::string error;
  };
  // The bad values sit in fields 1, 12, 0 and 8. 18446744073709551616 is 2^64, one more than 64
  // bits hold, and the valid lo line before each does not save the reading.
  const Case cases[] = {
      {"eth0: 1 x 2 3 4 5 6 7 8 9 10 11 12\n", R"(parsing "x": invalid syntax)"},
      {"eth0: 1 1 2 3 4 5 6 7 8 9 10 11 -12\n", R"(parsing "-12": invalid syntax)"},
      {"eth0: 18446744073709551616 1 2 3 4 5 6 7 8 9 10 11 12\n",
       R"(parsing "18446744073709551616": value out of range)"},
      {"eth0: 1 1 2 3 4 5 6 7 9e9 9 10 11 12\n", R"(parsing "9e9": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(kHeaders + devLine("lo", 1, 1) + c.line);
    ASSERT_FALSE(parsed.ok()) << c.line;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

TEST(ComputeThroughput, RatesOverTheNominalWindowAndTotalsAtTheSecondSample) {
  NicSample first = *parse(kHeaders + devLine("eth0", 5000, 700));
  NicSample second = *parse(kHeaders + devLine("eth0", 6000, 700));
  NetThroughput net = computeThroughput(first, second);
  ASSERT_EQ(net.devices.size(), 1u);
  EXPECT_EQ(net.devices[0].name, "eth0");
  // 6000 - 5000 = 1000 bytes, doubled: the window counts as half a second, and no measured time is
  // passed in.
  EXPECT_EQ(net.devices[0].deltaIn, 2000.0);
  EXPECT_EQ(net.devices[0].deltaOut, 0.0);
  EXPECT_EQ(net.devices[0].totalIn, 6000u);
  EXPECT_EQ(net.devices[0].totalOut, 700u);
  EXPECT_EQ(net.deltaIn, 2000.0);
  EXPECT_EQ(net.deltaOut, 0.0);
  EXPECT_EQ(net.totalIn, 6000u);
  EXPECT_EQ(net.totalOut, 700u);
}

TEST(ComputeThroughput, OnlyExactlyLoIsLeftOutOfTheAggregates) {
  // The increments are powers of ten, so the sum tells which names were counted: 10 + 100 + 1000 =
  // 1110, doubled to 2220. lo still keeps its own entry, with rate 2.
  NicSample first = sample({{"lo", 0}, {"lo0", 0}, {"LO", 0}, {" lo", 0}});
  NicSample second = sample({{"lo", 1}, {"lo0", 10}, {"LO", 100}, {" lo", 1000}});
  NetThroughput net = computeThroughput(first, second);
  EXPECT_EQ(net.devices.size(), 4u);
  EXPECT_EQ(net.devices[0].deltaIn, 2.0);
  EXPECT_EQ(net.totalIn, 1110u);
  EXPECT_EQ(net.deltaIn, 2220.0);
}

TEST(ComputeThroughput, DifferencesWrapModulo2To64) {
  // Summing before converting matters: (2^64 - 1000) + 3000 wraps to 2000, doubled to 4000,
  // whereas adding the two doubles would stay near 2^65.
  NicSample first = sample({{"eth0", 1000}, {"eth1", 0}});
  NicSample second = sample({{"eth0", 0}, {"eth1", 3000}});
  NetThroughput net = computeThroughput(first, second);
  EXPECT_EQ(net.devices[0].deltaIn, 0x1p65);  // 2^64 - 1000 rounds to 2^64, about 3.7e19 per s
  EXPECT_EQ(net.devices[1].deltaIn, 6000.0);
  EXPECT_EQ(net.deltaIn, 4000.0);  // the wrapped term cancels in the integer sum
  EXPECT_EQ(net.totalIn, 3000u);
}

TEST(ComputeThroughput, TotalsSumModulo2To64) {
  // UINT64_MAX + 2 wraps to 1.
  NicSample both = sample({{"a", UINT64_MAX}, {"b", 2}});
  EXPECT_EQ(computeThroughput(both, both).totalIn, 1u);
}

TEST(ComputeThroughput, PairsByPositionAndKeepsDuplicates) {
  // Matching by name could not tell the two eth0 entries apart. By position they give 150 - 100 =
  // 50 and 300 - 200 = 100, and gone has no entry opposite it.
  NicSample first = sample({{"eth0", 100}, {"eth0", 200}, {"gone", 0}});
  NicSample second = sample({{"eth0", 150}, {"eth0", 300}});
  NetThroughput net = computeThroughput(first, second);
  ASSERT_EQ(net.devices.size(), 2u);
  EXPECT_EQ(net.devices[0].deltaIn, 100.0);
  EXPECT_EQ(net.devices[1].deltaIn, 200.0);
  EXPECT_EQ(net.deltaIn, 300.0);
  EXPECT_EQ(net.totalIn, 450u);
}

TEST(ComputeThroughput, InterfacesWithoutAPartnerAreLeftOut) {
  NicSample first = sample({{"eth0", 100}});
  // new0 adds nothing to the totals either, so 150 is expected and not 1149.
  NicSample second = sample({{"eth0", 150}, {"new0", 999}});
  NetThroughput net = computeThroughput(first, second);
  ASSERT_EQ(net.devices.size(), 1u);
  EXPECT_EQ(net.devices[0].name, "eth0");
  EXPECT_EQ(net.totalIn, 150u);
}

TEST(ComputeThroughput, EmptySamplesGiveZeroAggregates) {
  NetThroughput net = computeThroughput({}, {});
  EXPECT_TRUE(net.devices.empty());
  EXPECT_EQ(net.deltaIn, 0.0);
  EXPECT_EQ(net.deltaOut, 0.0);
  EXPECT_EQ(net.totalIn, 0u);
  EXPECT_EQ(net.totalOut, 0u);
}

TEST(ReadNicCounters, ReadsNetDevUnderTheProcessRoot) {
  // Must exist before the read, which finds the directory through HOST_PROC.
  testing::ProcRoot root;
  root.write("net/dev", kHeaders + devLine("eth0", 42, 43));
  auto sample = ReadNicCounters();
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  ASSERT_EQ(sample->size(), 1u);
  EXPECT_EQ((*sample)[0].rxBytes, 42u);
  EXPECT_EQ((*sample)[0].txBytes, 43u);
}

TEST(ReadNicCounters, MissingFileFailsWithTheOpenError) {
  testing::ProcRoot root;
  auto sample = ReadNicCounters();
  ASSERT_FALSE(sample.ok());
  EXPECT_EQ(sample.error().message, "open " + root.dir() + "/net/dev: no such file or directory");
}

}  // namespace
}  // namespace bv::sys
