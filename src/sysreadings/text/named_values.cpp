/*
 * Picks the wanted numbers out of a file's lines in one pass, marking each name once found, then
 * reports the first name left unmarked.
 */
#include "sysreadings/text/named_values.hpp"

#include "sysreadings/text/fields.hpp"
#include "sysreadings/text/numbers.hpp"

namespace bv::sys {

Result<std::vector<std::uint64_t>> namedValues(const std::vector<std::string>& lines,
                                               std::span<const std::string_view> names,
                                               std::string_view file) {
  std::vector<std::uint64_t> values(names.size());
  std::vector<bool> seen(names.size(), false);
  // A few of a file's many lines are wanted: only those are split.
  for (const std::string& line : lines) {
    const std::string_view name = firstField(line);
    for (size_t i = 0; i < names.size(); ++i) {
      // The first matching line wins, and later duplicates are not even parsed. A name listed
      // twice is filled in both places.
      if (seen[i] || name != names[i]) continue;
      const std::vector<std::string_view> fields = splitFields(line);
      // A line with a name alone parses as empty text and so fails with "invalid syntax".
      auto value = parseUint64(fields.size() < 2 ? std::string_view{} : fields[1]);
      if (!value) return value.error();
      values[i] = *value;
      seen[i] = true;
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // A value of 0 is legitimate, so only the flag can tell a missing line.
    if (!seen[i]) {
      return Error{"no \"" + std::string(names[i]) + "\" line in " + std::string(file)};
    }
  }
  return values;
}

}  // namespace bv::sys
