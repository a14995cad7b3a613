/*
 * Works out where a kernel or system file lives. hostPath takes the directory from rootDir, which
 * gets a variable name and a default from specOf, adds the relative part and hands the joined text
 * to normalizePath. normalizePath works on the text alone and never asks the filesystem, so a
 * symbolic link before ".." is not followed.
 */
#include "sysreadings/text/roots.hpp"

#include <cstdlib>
#include <vector>

namespace bv::sys {
namespace {

struct RootSpec {
  const char* variable;
  const char* fallback;
};

RootSpec specOf(Root root) {
  switch (root) {
    case Root::Proc: return {"HOST_PROC", "/proc"};
    case Root::Sys: return {"HOST_SYS", "/sys"};
    case Root::Etc: return {"HOST_ETC", "/etc"};
    case Root::Dev: return {"HOST_DEV", "/dev"};
  }
  return {"HOST_PROC", "/proc"};
}

}  // namespace

std::string rootDir(Root root) {
  RootSpec spec = specOf(root);
  const char* value = std::getenv(spec.variable);
  return (value != nullptr && *value != '\0') ? value : spec.fallback;
}

std::string hostPath(Root root, std::string_view relative) {
  std::string joined = rootDir(root);
  joined.push_back('/');
  joined.append(relative);
  return normalizePath(joined);
}

std::string normalizePath(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // "a/../../b" gives "../b", while "/../a" gives "/a", since nothing lies above an absolute
      // root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // a relative path keeps leading ".."
      }
    } else {
      parts.push_back(part);
    }
    // For the last piece this becomes size() + 1, which ends the loop.
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

}  // namespace bv::sys
