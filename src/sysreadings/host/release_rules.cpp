/*
 * Pulls names and versions out of release-file text by plain substring search. The Red Hat style
 * rules, slackwareVersion and susePlatform search the joined, lower-cased lines, so their search
 * words must be lower case. suseVersion and parseOsRelease go line by line and keep the case, so
 * their keys must match the file exactly.
 */
#include "sysreadings/host/release_rules.hpp"

#include <optional>
#include <string_view>

#include "sysreadings/text/text_ops.hpp"

namespace bv::sys {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isDigitOrDot(char c) { return isDigit(c) || c == '.'; }

// The leftmost match of `prefix` + one `first` byte + any `rest` bytes, as
// the unanchored patterns "release (\d[\d.]*)" and the like match; returns
// the part after the prefix.
std::optional<std::string_view> matchAfter(std::string_view text, std::string_view prefix,
                                           bool (*first)(char), bool (*rest)(char)) {
  // A prefix without a fitting byte after it is passed over: in "release candidate release 8.4"
  // the first hit fails on "c" and the second gives "8.4".
  for (size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    size_t start = at + prefix.size();
    if (start >= text.size() || !first(text[start])) continue;
    size_t end = start + 1;
    while (end < text.size() && rest(text[end])) ++end;
    // The result points into `text`, so it must be copied before that string goes away.
    return text.substr(start, end - start);
  }
  return std::nullopt;
}

std::string unquote(std::string_view value) {
  // The size test keeps a lone quote from serving as both ends; it stays as it is.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

}  // namespace

std::string redHatStyleVersion(const std::vector<std::string>& lines) {
  std::string text = joinLower(lines);
  if (text.find("rawhide") != std::string::npos) return "rawhide";
  return std::string(matchAfter(text, "release ", isDigit, isDigitOrDot).value_or(""));
}

std::string redHatStylePlatform(const std::vector<std::string>& lines) {
  std::string text = joinLower(lines);
  if (text.find("red hat") != std::string::npos) return "redhat";
  // Without a space, find gives npos and the whole text becomes the name.
  return text.substr(0, text.find(' '));
}

std::string slackwareVersion(const std::vector<std::string>& lines) {
  std::string text = joinLower(lines);
  constexpr std::string_view kName = "slackware ";
  if (size_t at = text.find(kName); at != std::string::npos) text.erase(at, kName.size());
  return text;
}

std::string suseVersion(const std::vector<std::string>& lines) {
  std::string version;
  for (const std::string& line : lines) {
    if (auto major = matchAfter(line, "VERSION = ", isDigitOrDot, isDigitOrDot)) {
      // Assigns rather than appends, so a VERSION line after a PATCHLEVEL line discards the patch
      // level gathered so far.
      version = std::string(*major);
    } else if (auto patch = matchAfter(line, "PATCHLEVEL = ", isDigit, isDigit)) {
      version += ".";
      version += *patch;
    }
  }
  return version;
}

std::string susePlatform(const std::vector<std::string>& lines) {
  return joinLower(lines).find("opensuse") != std::string::npos ? "opensuse" : "suse";
}

OsRelease parseOsRelease(const std::vector<std::string>& lines) {
  OsRelease release;
  for (const std::string& line : lines) {
    std::vector<std::string_view> pieces = splitAll(line, '=');
    if (pieces.size() < 2) continue;
    // Whole keys are compared, so ID_LIKE and VERSION_ID do not match.
    if (pieces[0] == "ID") release.id = unquote(pieces[1]);
    if (pieces[0] == "VERSION") release.version = unquote(pieces[1]);
  }
  return release;
}

}  // namespace bv::sys
