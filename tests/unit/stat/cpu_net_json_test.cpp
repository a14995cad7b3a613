/*
 * Checks how CPU and network readings are turned into JSON values. The tests fill in the readings
 * by hand, convert them and look at the result as a tree, without writing it out as text.
 * Comparing complete key lists catches extra members as well as missing ones. Rates are read back
 * as doubles and byte totals as 64-bit unsigned integers, so the number types are part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stat/stat.hpp"

namespace bv::stat {
namespace {

// Returns the keys in the object's own iteration order, so comparing the result with a list checks
// order as well as content.
std::vector<std::string> keysOf(const json::Object& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.push_back(key);
  return keys;
}

// The argument type picks the overload, and with it the number type read from the JSON. Plain
// integer literals would be ambiguous between the two, hence the explicit std::uint64_t in the
// calls. A failed key check leaves this helper but not the calling test.
void expectInOut(const json::Value& value, double in, double out) {
  const auto& object = value.as<json::Object>();
  ASSERT_EQ(keysOf(object), (std::vector<std::string>{"in", "out"}));
  EXPECT_EQ(object.at("in").as<double>(), in);
  EXPECT_EQ(object.at("out").as<double>(), out);
}

void expectInOut(const json::Value& value, std::uint64_t in, std::uint64_t out) {
  const auto& object = value.as<json::Object>();
  ASSERT_EQ(keysOf(object), (std::vector<std::string>{"in", "out"}));
  EXPECT_EQ(object.at("in").as<std::uint64_t>(), in);
  EXPECT_EQ(object.at("out").as<std::uint64_t>(), out);
}

TEST(CpuToJson, MultiAndSingleAsDoubles) {
  json::Value cpu = cpuToJson(sys::CpuUsage{.multi = 0.25, .single = {1, 0}});
  const auto& object = cpu.as<json::Object>();
  ASSERT_EQ(keysOf(object), (std::vector<std::string>{"multi", "single"}));
  EXPECT_EQ(object.at("multi").as<double>(), 0.25);
  const auto& single = object.at("single").as<json::Array>();
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(single[0].as<double>(), 1.0);
  EXPECT_EQ(single[1].as<double>(), 0.0);
}

TEST(CpuToJson, NoCpusGiveAnEmptyArray) {
  json::Value cpu = cpuToJson(sys::CpuUsage{});
  EXPECT_TRUE(cpu.as<json::Object>().at("single").as<json::Array>().empty());
}

TEST(NetToJson, DevicesAndAggregates) {
  sys::NetThroughput net;
  // After the name come the two rates, then the two totals, each pair with incoming first.
  net.devices = {{"lo", 2.0, 4.0, 10, 20}, {"eth0", 2000.0, 0.0, 6000, 700}};
  // The aggregates match eth0 alone. Had netToJson summed the devices, the incoming rate would be
  // 2002 and the incoming total 6010, so the checks below show that these fields are passed
  // through.
  net.deltaIn = 2000.0;
  net.deltaOut = 0.0;
  net.totalIn = 6000;
  net.totalOut = 700;
  json::Value value = netToJson(net);
  const auto& object = value.as<json::Object>();
  ASSERT_EQ(keysOf(object), (std::vector<std::string>{"delta", "devices", "total"}));
  expectInOut(object.at("delta"), 2000.0, 0.0);
  expectInOut(object.at("total"), std::uint64_t{6000}, std::uint64_t{700});

  const auto& devices = object.at("devices").as<json::Object>();
  // The devices come out sorted by name, although lo was listed first.
  ASSERT_EQ(keysOf(devices), (std::vector<std::string>{"eth0", "lo"}));
  const auto& lo = devices.at("lo").as<json::Object>();
  ASSERT_EQ(keysOf(lo), (std::vector<std::string>{"delta", "total"}));
  expectInOut(lo.at("delta"), 2.0, 4.0);
  expectInOut(lo.at("total"), std::uint64_t{10}, std::uint64_t{20});
}

TEST(NetToJson, LaterDuplicateReplacesTheEarlier) {
  sys::NetThroughput net;
  // Names are keys in the devices object, so two entries with one name leave a single member,
  // holding the figures of the second.
  net.devices = {{"eth0", 1.0, 1.0, 1, 1}, {"eth0", 2.0, 2.0, 2, 2}};
  json::Value value = netToJson(net);
  const auto& devices = value.as<json::Object>().at("devices").as<json::Object>();
  ASSERT_EQ(devices.size(), 1u);
  expectInOut(devices.at("eth0").as<json::Object>().at("total"), std::uint64_t{2},
              std::uint64_t{2});
}

TEST(NetToJson, NoInterfacesGiveAnEmptyDevicesObjectAndZeros) {
  // Without interfaces the delta and total members are still present, holding zeros.
  json::Value value = netToJson(sys::NetThroughput{});
  const auto& object = value.as<json::Object>();
  EXPECT_TRUE(object.at("devices").as<json::Object>().empty());
  expectInOut(object.at("delta"), 0.0, 0.0);
  expectInOut(object.at("total"), std::uint64_t{0}, std::uint64_t{0});
}

}  // namespace
}  // namespace bv::stat
