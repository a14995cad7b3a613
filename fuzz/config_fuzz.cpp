// The YAML configuration decoder over any text.

#include "fuzz_support.hpp"
#include "startup/config_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  // Values other than the usual zeros and blanks, so a decoder that clears or half fills the
  // record before failing is caught below.
  CONF conf{7, "given", 8080};
  const CONF before = conf;
  Status status = startup::decodeConfig(fuzz::asText(data, size), conf);
  if (!status) {
    fuzz::require(status.error().message.starts_with("yaml: "), "errors carry the yaml prefix");
    fuzz::require(conf.Mode == before.Mode && conf.Key == before.Key && conf.Port == before.Port,
                  "a failed decode leaves the record alone");
  }
  return 0;
}
