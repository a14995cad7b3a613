// The report of `df -k -P`.

#include "fuzz_support.hpp"
#include "stat/disk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  auto disk = stat::parseDfOutput(fuzz::asText(data, size));
  if (!disk) {
    const std::string& message = disk.error().message;
    // The texts are compared exactly, so rewording them in the parser means changing them here
    // too.
    fuzz::require(message == "df命令输出格式不正确" || message == "df命令输出字段不足",
                  "only the two format errors");
    return 0;
  }
  // The count together with the three names rules out extra keys as well as missing ones.
  fuzz::require(
      disk->size() == 3 && disk->count("total") && disk->count("used") && disk->count("free"),
      "exactly total, used and free");
  return 0;
}
