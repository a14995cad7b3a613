/*
 * Gathers a process's figures from text files under /proc. sampleProcess reads stat and status,
 * takes the first apart by position and searches the second by key, then adds the ticks of
 * same-named children found through the task directory. If either main file can't be read or
 * parsed the whole sample is empty, while a child that can't be read just adds nothing. resetPeak
 * writes into the same directory, and ticksToMs turns tick counts into milliseconds.
 */
#include "load/proc_sample.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace bvbench {
namespace {

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file gives an empty string; nothing is returned when the open fails.
  return text.str();
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12 kB" and "" both give nothing.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Fields after the command name, which may itself hold blanks and parentheses.
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // Searching from the back copes with a ")" in the name: "7 (a) b) S 1" leaves " S 1", so index 0
  // is field 3 of the line.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    size_t end = rest.find_first_of(" \n", start);
    // With no blank after the last field, end is npos and substr stops at the end of the text, so
    // that field is still kept.
    fields.push_back(rest.substr(start, end - start));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end);
  }
  return fields;
}

// "VmRSS:\t  1234 kB" -> 1234
std::optional<std::uint64_t> statusKib(std::string_view status, std::string_view key) {
  size_t at = status.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = status.substr(at + key.size());
  line = line.substr(0, line.find('\n'));
  size_t start = line.find_first_not_of(" \t");
  size_t end = line.find(' ', start);
  // This check can follow the second find, since a find from npos just gives npos again.
  if (start == std::string_view::npos) return std::nullopt;
  return number(line.substr(start, end - start));
}

// The command name of a stat line: between the first "(" and the last ")".
std::string_view commandName(std::string_view stat) {
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return stat.substr(open + 1, close - open - 1);
}

// utime + stime of the running children that carry the process's own name:
// the agent's statfs helpers, forked by its threads and part of its cost.
std::uint64_t helperTicks(const std::string& dir, std::string_view name) {
  std::uint64_t ticks = 0;
  DIR* tasks = ::opendir((dir + "/task").c_str());
  while (dirent* task = tasks ? ::readdir(tasks) : nullptr) {
    // Skips "." and ".."; the other entries are thread ids, each with its own children list.
    if (task->d_name[0] == '.') continue;
    auto list = slurp(dir + "/task/" + task->d_name + "/children");
    if (!list) continue;
    std::istringstream in(*list);
    for (std::string child; in >> child;) {
      auto stat = slurp("/proc/" + child + "/stat");
      // A child may exit between the listing and this read, so a missing stat is skipped.
      if (!stat || commandName(*stat) != name) continue;
      std::vector<std::string_view> fields = statFields(*stat);
      if (fields.size() < 13) continue;
      ticks += number(fields[11]).value_or(0) + number(fields[12]).value_or(0);
    }
  }
  if (tasks) ::closedir(tasks);
  return ticks;
}

}  // namespace

std::optional<ProcSample> sampleProcess(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto stat = slurp(dir + "/stat");
  auto status = slurp(dir + "/status");
  if (!stat || !status) return std::nullopt;
  // Fields 14 to 17 of the stat line; the first after the name is field 3.
  std::vector<std::string_view> fields = statFields(*stat);
  // The highest index used is 14, which is field 17.
  if (fields.size() < 15) return std::nullopt;
  auto utime = number(fields[11]), stime = number(fields[12]);
  auto cutime = number(fields[13]), cstime = number(fields[14]);
  auto rss = statusKib(*status, "VmRSS:"), hwm = statusKib(*status, "VmHWM:");
  if (!utime || !stime || !cutime || !cstime || !rss || !hwm) return std::nullopt;
  const std::uint64_t helpers = helperTicks(dir, commandName(*stat));
  return ProcSample{*utime + *stime + helpers, *cutime + *cstime, *rss, *hwm};
}

bool resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // Forces the buffered byte out now, so that a write the kernel refuses shows in the stream state
  // returned below.
  out.flush();
  return static_cast<bool>(out);
}

double ticksToMs(std::uint64_t ticks) {
  static const long perSecond = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(perSecond);
}

}  // namespace bvbench
