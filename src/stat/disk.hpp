#pragma once
// The `disk` (root filesystem) and `disks` (partition list) members. Neither
// fails: they fall back or leave the member out, with diagnostic lines.

#include <string>

#include "common/result.hpp"
#include "json/value.hpp"
#include "sysreadings/system.hpp"

namespace bv::stat {

void getDiskData(json::Object& document, const sys::System& system);
Result<json::Object> getDiskInfoFromCommand(const std::string& path, const sys::System& system);
void getAllPartitionsData(json::Object& document, const sys::System& system);
bool shouldSkipFilesystem(std::string_view fsType);

}  // namespace bv::stat
