/*
 * Turns the first line of the load-average text into three doubles; the read function fetches the
 * text and leaves all checking to the parser.
 */
#include "sysreadings/proc/loadavg.hpp"

#include <string>
#include <vector>

#include "sysreadings/text/fields.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/text/numbers.hpp"
#include "sysreadings/text/roots.hpp"

namespace bv::sys {

Result<LoadAverage> parseLoadAverage(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  const std::vector<std::string_view> fields = splitFields(line);
  // This check keeps the indexing below in range: "0.5 0.4 0.3 1/99 7" passes with two extra
  // fields ignored, while empty text fails.
  if (fields.size() < 3) return Error{"malformed loadavg: \"" + std::string(line) + "\""};
  double LoadAverage::*const members[] = {&LoadAverage::one, &LoadAverage::five,
                                          &LoadAverage::fifteen};
  LoadAverage load;
  for (size_t i = 0; i < std::size(members); ++i) {
    auto value = parseDouble(fields[i]);
    if (!value) return value.error();
    load.*members[i] = *value;
  }
  return load;
}

Result<LoadAverage> ReadLoadAverage() {
  auto text = readFile(hostPath(Root::Proc, "loadavg"), 4096);
  if (!text) return text.error();
  return parseLoadAverage(*text);
}

}  // namespace bv::sys
