/*
 * Finds the function that opens the TLS port and calls it. With the module built in, findOpenPort
 * returns the linked function; otherwise it derives the module's path from the running executable,
 * loads it, looks up two symbols and compares build stamps before handing the entry back. openPort
 * turns what that entry left in its port and error arguments into a Result.
 */
#include "tls/module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "common/errors.hpp"
#include "tls/build_stamp.hpp"

#ifdef BRISVANE_TLS_BUILTIN
extern "C" void brisvane_tls_open_port(const bv::TLSConf* files,
                                       std::unique_ptr<bv::tls::Port>* port, std::string* error);
#endif

namespace bv::tls {
namespace {

#ifdef BRISVANE_TLS_BUILTIN

Result<OpenPortFunction> findOpenPort() { return &brisvane_tls_open_port; }

#else

// Absolute, so that nothing is looked up from the working folder.
Result<std::string> executableFolder() {
  std::array<char, PATH_MAX> path{};
  // readlink adds no terminator, so the returned length alone marks the end of the text.
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0 || path[0] != '/') {
    return Error{"tls: cannot find the TLS module: /proc/self/exe: " +
                 (length < 0 ? errnoText(errno) : std::string("not an absolute path"))};
  }
  std::string text(path.data(), static_cast<std::size_t>(length));
  // "/opt/bin/brisvane" gives "/opt/bin"; for an executable directly under "/" the result is empty
  // and the candidates still start with "/".
  return text.substr(0, text.rfind('/'));
}

Result<OpenPortFunction> findOpenPort() {
  auto folder = executableFolder();
  if (!folder.ok()) return folder.error();
  const std::array<std::string, 2> candidates{*folder + "/../lib/brisvane/brisvane-tls.so",
                                              *folder + "/brisvane-tls.so"};
  const std::string* path = nullptr;
  for (const std::string& candidate : candidates) {
    if (::access(candidate.c_str(), F_OK) == 0) {
      path = &candidate;
      break;
    }
  }
  if (path == nullptr) return Error{"tls: the TLS module " + candidates.front() + " is missing"};
  // Kept for the life of the process: connections hold its code.
  void* module = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW binds functions at load, so a missing one shows up here and not in the middle of a
  // connection.
  if (module == nullptr) {
    const char* reason = ::dlerror();
    return Error{"tls: cannot load the TLS module " + *path + ": " +
                 (reason != nullptr ? reason : "unknown reason")};
  }
  auto stamp = reinterpret_cast<BuildStampFunction>(::dlsym(module, kBuildStampSymbol));
  auto entry = reinterpret_cast<OpenPortFunction>(::dlsym(module, kOpenPortSymbol));
  if (stamp == nullptr || entry == nullptr) {
    return Error{"tls: cannot load the TLS module " + *path + ": it is not one"};
  }
  // This must come before entry is called: that call passes C++ objects, whose layout must agree
  // on both sides, whereas the stamp is a plain C string.
  if (std::strcmp(stamp(), kBuildStamp) != 0) {
    return Error{"tls: the TLS module " + *path + " is of another build (" + stamp() +
                 "; the agent: " + kBuildStamp + "): install the two together"};
  }
  return entry;
}

#endif

}  // namespace

Result<std::unique_ptr<Port>> openPort(const TLSConf& files) {
  auto open = findOpenPort();
  if (!open.ok()) return open.error();
  std::unique_ptr<Port> port;
  std::string error;
  (*open)(&files, &port, &error);
  // The port alone decides success; a text in error counts only when no port came back.
  if (!port) return Error{error.empty() ? "tls: the TLS module opened nothing" : error};
  return port;
}

}  // namespace bv::tls
