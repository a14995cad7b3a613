#include "api/readiness.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/errors.hpp"
#include "common/owned_fd.hpp"

namespace bv::api {
namespace {

Error notifyError(std::string_view address, std::string_view reason) {
  return Error{"notify " + std::string(address) + ": " + std::string(reason)};
}

}  // namespace

Status notifyServiceManager(std::string_view address, std::string_view state) {
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  const bool abstract = !address.empty() && address.front() == '@';
  if (!abstract && (address.empty() || address.front() != '/')) {
    return notifyError(address, "not an absolute path or an abstract name");
  }
  // An abstract name has no terminating NUL; a path keeps room for one.
  if (address.size() > sizeof(peer.sun_path) - (abstract ? 0 : 1)) {
    return notifyError(address, "name too long");
  }
  std::memcpy(peer.sun_path, address.data(), address.size());
  if (abstract) peer.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                             (abstract ? 0 : 1));

  // Close-on-exec: a child started in between must not inherit it.
  OwnedFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return notifyError(address, errnoText(errno));
  ssize_t sent = ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&peer), length);
  if (sent < 0) return notifyError(address, errnoText(errno));
  return okStatus();
}

Status notifyReady() {
  const char* variable = std::getenv("NOTIFY_SOCKET");
  if (variable == nullptr) return okStatus();
  const std::string address = variable;
  // Meant for us alone: a program we start must not take it for its own.
  ::unsetenv("NOTIFY_SOCKET");
  if (address.empty()) return okStatus();
  return notifyServiceManager(address, "READY=1");
}

}  // namespace bv::api
