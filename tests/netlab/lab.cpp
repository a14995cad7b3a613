/*
 * Starts child programs with captured output and a time limit, and builds on that to drive
 * netlab.sh and run commands inside a node's namespace. The hooks go through script() and commands
 * through run(); both end in runProgram(), which spawns the child, lets collect() read its pipe
 * and then reaps it. InNamespace starts no program: it moves the calling thread itself, so it must
 * be destroyed on the thread that made it.
 */
#include "lab.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace netlab {
namespace {

using Clock = std::chrono::steady_clock;

// The result points into the strings' own buffers, so they must outlive it unchanged; the null at
// the end is what exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads the child's output until it closes, or kills the child at the deadline.
void collect(int fd, pid_t pid, Clock::time_point deadline, std::string& output) {
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      output += "\n(killed at its time limit)";
      return;
    }
    pollfd ready{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out afresh.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    output.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

Ran runProgram(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  Ran ran;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copies on 1 and 2 lose the flag
  // and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return ran;
  std::vector<std::string> args = argv;
  auto argPointers = pointers(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args.front().c_str(), &actions, nullptr,
                                     argPointers.data(), environ);
  // The parent's write end has to go before collect(), or read() would never see the end of the
  // output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    ran.output = argv.front() + ": " + std::strerror(spawned);
    return ran;
  }
  collect(fds[0], pid, Clock::now() + limit, ran.output);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, as collect() does at the deadline, has no exit status and reports
  // -1.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

Lab::Lab() {
  static std::atomic<int> made{0};
  // Process id and counter keep labs apart: the second one made in process 4711 is "bvlab4711-2".
  name_ = "bvlab" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  if (::geteuid() != 0) {
    failure_ = "the network lab needs root (network namespaces)";
    return;
  }
  for (const char* tool : {"ip", "nft", "tc"}) {
    if (runProgram({"sh", "-c", std::string("command -v ") + tool}).status != 0) {
      failure_ = std::string("the network lab needs `") + tool + "` (iproute2, nftables)";
      return;
    }
  }
  ready_ = script({"up", name_});
}

Lab::~Lab() {
  // Does not look at ready_, so a lab whose `up` failed halfway is taken down too.
  if (::geteuid() == 0) runProgram({"sh", NETLAB_SCRIPT, "down", name_});
}

bool Lab::script(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sh", NETLAB_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran ran = runProgram(argv);
  if (ran.status != 0) failure_ = "netlab.sh " + args.front() + " failed: " + ran.output;
  return ran.status == 0;
}

Ran Lab::run(const std::string& node, const std::vector<std::string>& argv,
             std::chrono::seconds limit) const {
  std::vector<std::string> command = {"ip", "netns", "exec", ns(node)};
  command.insert(command.end(), argv.begin(), argv.end());
  return runProgram(command, limit);
}

bool Lab::loss(const std::string& router, int percent) {
  return script({"loss", name_, router, std::to_string(percent)});
}
bool Lab::silent(const std::string& router) { return script({"silent", name_, router}); }
bool Lab::shape(int mbit) { return script({"shape", name_, std::to_string(mbit)}); }

InNamespace::InNamespace(const Lab& lab, const std::string& node) {
  // Network namespaces belong to threads, hence thread-self; this must be opened before setns,
  // while it still names the namespace to return to.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + lab.ns(node)).c_str(), O_RDONLY | O_CLOEXEC);
  entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

InNamespace::~InNamespace() {
  if (entered_) ::setns(home_, CLONE_NEWNET);
  if (home_ >= 0) ::close(home_);
}

}  // namespace netlab
