/*
 * Reads the cumulative stall totals of the three pressure files and combines them into one record.
 * Each file's text is split into lines, and the `total=` field of its "some" and "full" lines is
 * parsed. A missing folder yields an empty optional, but once the folder exists, a failure in one
 * file fails the whole reading.
 */
#include "sysreadings/proc/pressure.hpp"

#include <string>
#include <vector>

#include "sysreadings/text/fields.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/text/numbers.hpp"
#include "sysreadings/text/roots.hpp"

namespace bv::sys {
namespace {

constexpr std::string_view kTotal = "total=";

Result<std::uint64_t> totalOf(std::string_view line, std::string_view file) {
  for (std::string_view field : splitFields(line)) {
    if (field.starts_with(kTotal)) return parseUint64(field.substr(kTotal.size()));
  }
  return Error{"no total in " + std::string(file) + " line: \"" + std::string(line) + "\""};
}

Result<PressureTotals> readTotals(std::string_view name) {
  // The relative name serves both to find the file and to identify it in the parser's errors.
  const std::string relative = "pressure/" + std::string(name);
  auto text = readFile(hostPath(Root::Proc, relative), 4096);
  if (!text) return text.error();
  return parsePressure(*text, relative);
}

}  // namespace

Result<PressureTotals> parsePressure(std::string_view text, std::string_view file) {
  PressureTotals totals;
  bool some = false;
  for (const std::string& line : splitLines(text)) {
    const std::string_view kind = firstField(line);
    if (kind != "some" && kind != "full") continue;
    auto total = totalOf(line, file);
    if (!total) return total.error();
    // The first line of each kind wins. Later duplicates are still parsed above, so a bad total in
    // one fails the text. A missing "full" line leaves its optional empty, while a missing "some"
    // line is an error.
    if (kind == "some" && !some) {
      totals.someMicros = *total;
      some = true;
    } else if (kind == "full" && !totals.fullMicros) {
      totals.fullMicros = *total;
    }
  }
  if (!some) return Error{"no \"some\" line in " + std::string(file)};
  return totals;
}

Result<std::optional<Pressure>> ReadPressure() {
  if (!pathExists(hostPath(Root::Proc, "pressure"))) return std::optional<Pressure>{};
  Pressure pressure;
  for (auto [name, totals] :
       {std::pair{"cpu", &pressure.cpu}, std::pair{"memory", &pressure.memory},
        std::pair{"io", &pressure.io}}) {
    auto read = readTotals(name);
    if (!read) return read.error();
    *totals = *read;
  }
  return std::optional<Pressure>{pressure};
}

}  // namespace bv::sys
