#pragma once
// How platform name and version are taken from the lines of a distribution's
// release file (lines as the line reader gives them). Pure text rules.

#include <string>
#include <vector>

namespace bv::sys {

// "rawhide" when the lower-cased text mentions it, else the digits and dots
// after the first "release " that is followed by a digit; "" if none.
std::string redHatStyleVersion(const std::vector<std::string>& lines);
// "redhat" when the text mentions "red hat", else its first word, lower-cased.
std::string redHatStylePlatform(const std::vector<std::string>& lines);
// The lower-cased text without its first "slackware ".
std::string slackwareVersion(const std::vector<std::string>& lines);
// From "VERSION = 11" and "PATCHLEVEL = 4" lines, in order: "11.4".
std::string suseVersion(const std::vector<std::string>& lines);
// "opensuse" when the text mentions it, else "suse".
std::string susePlatform(const std::vector<std::string>& lines);

struct OsRelease {
  std::string id;       // the ID value
  std::string version;  // the VERSION value (not VERSION_ID)
};
// Later lines win; values lose one pair of enclosing double quotes only.
OsRelease parseOsRelease(const std::vector<std::string>& lines);

}  // namespace bv::sys
