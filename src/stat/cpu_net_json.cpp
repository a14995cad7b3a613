#include "stat/stat.hpp"
namespace bv::stat {
json::Value cpuToJson(const sys::CpuUsage&) { return json::Object{}; }
json::Value netToJson(const sys::NetThroughput&) { return json::Object{}; }
}  // namespace bv::stat
