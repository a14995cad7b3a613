#include "stat/stat.hpp"
namespace bv::stat {
json::Value memToJson(const sys::VirtualMemory&, const sys::SwapMemory&) { return json::Object{}; }
}  // namespace bv::stat
