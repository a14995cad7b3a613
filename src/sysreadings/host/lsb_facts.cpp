#include "sysreadings/host/lsb_facts.hpp"

#include "sysreadings/text/text_ops.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/text/roots.hpp"

namespace bv::sys {
namespace {

// One "selector<sep>value<sep>..." piece; only the text between the first
// and the second separator is the value.
void takeFact(std::string_view piece, char separator, std::string_view idKey,
              std::string_view releaseKey, LsbFacts& facts) {
  std::vector<std::string_view> parts = splitAll(piece, separator);
  if (parts.size() < 2) return;
  if (parts[0] == idKey) facts.distributorId = std::string(parts[1]);
  if (parts[0] == releaseKey) facts.release = std::string(parts[1]);
}

}  // namespace

LsbFacts parseLsbReleaseFile(const std::vector<std::string>& lines) {
  LsbFacts facts;
  for (const std::string& line : lines) takeFact(line, '=', "DISTRIB_ID", "DISTRIB_RELEASE", facts);
  return facts;
}

LsbFacts parseLsbReleaseOutput(std::string_view output) {
  LsbFacts facts;
  for (std::string_view piece : splitAll(output, '\n')) {
    takeFact(piece, ':', "Distributor ID", "Release", facts);
  }
  return facts;
}

Result<LsbFacts> ReadLsbFacts(const System& system) {
  const std::string file = hostPath(Root::Etc, "lsb-release");
  if (pathExists(file)) {
    auto lines = readLines(file);
    if (!lines) return lines.error();
    return parseLsbReleaseFile(*lines);
  }
  // Presence is tested at the fixed path; the run itself looks the name up along PATH.
  if (pathExists("/usr/bin/lsb_release")) {
    auto output = system.runCommand("lsb_release", {},
                                    {.mergeStderr = true, .timeout = kLsbReleaseTimeout});
    if (!output) return output.error();
    return parseLsbReleaseOutput(*output);
  }
  return LsbFacts{};
}

}  // namespace bv::sys
