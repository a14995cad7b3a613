#include "stat/stat.hpp"
namespace bv::stat {
json::Value hostToJson(const sys::HostRecord&) { return json::Record{}; }
}  // namespace bv::stat
