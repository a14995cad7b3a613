#pragma once
// What /proc shows of a process, for the tests that check the agent's (or
// their own) children, descriptors and state; and the lines of a text that
// begin with a prefix.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace bv::testsupport {

struct ProcessStat {
  char state = 0;  // 'R', 'S', 'D', 'Z', ...; 0 when the process is gone
  pid_t parent = 0;
};

// From /proc/PID/stat, read after the name in parentheses (which may hold
// blanks and parentheses itself).
inline ProcessStat statOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  ProcessStat stat;
  if (!std::getline(file, line)) return stat;
  const size_t afterName = line.rfind(')');
  if (afterName == std::string::npos) return stat;
  std::istringstream fields(line.substr(afterName + 1));
  fields >> stat.state >> stat.parent;
  return stat;
}

// Gone from the process table, or a zombie waiting to be reaped.
inline bool processEnded(pid_t pid) {
  const char state = statOf(pid).state;
  return state == 0 || state == 'Z';
}

// The children of `parent`, zombies among them, with their state.
inline std::map<pid_t, char> childrenOf(pid_t parent) {
  std::map<pid_t, char> children;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    const ProcessStat stat = statOf(pid);
    if (stat.state != 0 && stat.parent == parent) children[pid] = stat.state;
  }
  if (proc != nullptr) ::closedir(proc);
  return children;
}

// How many descriptors the process holds; -1 when it is gone.
inline int descriptorCount(pid_t pid) {
  DIR* listing = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (listing == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(listing)) count += entry->d_name[0] != '.';
  ::closedir(listing);
  return count;
}

// Each descriptor and what it leads to: "/dev/null", "socket:[1234]", ...
inline std::map<int, std::string> descriptorsOf(pid_t pid) {
  std::map<int, std::string> held;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* listing = ::opendir(folder.c_str());
  while (dirent* entry = listing != nullptr ? ::readdir(listing) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t length = ::readlink((folder + entry->d_name).c_str(), target, sizeof target);
    if (length >= 0)
      held[std::stoi(entry->d_name)] = std::string(target, static_cast<size_t>(length));
  }
  if (listing != nullptr) ::closedir(listing);
  return held;
}

inline int socketsOf(pid_t pid) {
  int sockets = 0;
  for (const auto& [fd, target] : descriptorsOf(pid)) sockets += target.starts_with("socket:");
  return sockets;
}

// The lines of `text` that begin with `prefix`, each with its line feed.
inline std::string linesStarting(std::string_view text, std::string_view prefix) {
  std::string picked;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) picked.append(line).append("\n");
  }
  return picked;
}

}  // namespace bv::testsupport
