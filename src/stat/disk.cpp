#include "stat/disk.hpp"
namespace bv::stat {
void getDiskData(json::Object&, const sys::System&) {}
Result<json::Object> getDiskInfoFromCommand(const std::string&, const sys::System&) { return json::Object{}; }
void getAllPartitionsData(json::Object&, const sys::System&) {}
bool shouldSkipFilesystem(std::string_view) { return false; }
}  // namespace bv::stat
