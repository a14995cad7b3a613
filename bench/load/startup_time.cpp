/*
 * Spawns a program and tries a loopback port over and over until a connection succeeds, with the
 * clock started just before the spawn. Once the spawn has worked, the child is killed and reaped
 * whether or not it ever accepted.
 */
#include "load/startup_time.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace bvbench {
namespace {

using Clock = std::chrono::steady_clock;

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<double> measureStartup(const std::vector<std::string>& argv, std::uint16_t port) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn; the cast is there because posix_spawn
  // takes non-const char pointers.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  auto start = Clock::now();
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, and there is no child to reap here.
  if (spawned != 0) return std::nullopt;

  std::optional<double> elapsed;
  while (Clock::now() - start < std::chrono::seconds(2)) {
    if (accepts(port)) {
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    // The pause limits how late a ready port is noticed, without keeping a core busy.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return elapsed;
}

}  // namespace bvbench
