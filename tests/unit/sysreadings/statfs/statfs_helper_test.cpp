// The real host's statfs calls go through a helper process (this test
// program spawned in the helper's role): its answers and errors are those
// of the kernel, as a direct call gives them, and it holds nothing else.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sysreadings/statfs/bounded_statfs.hpp"
#include "sysreadings/statfs/statfs_helper.hpp"
#include "sysreadings/statfs/statfs_region.hpp"
#include "sysreadings/system/system.hpp"
#include "unit/support/processes.hpp"
#include "unit/support/skip.hpp"
#include "unit/support/temp_tree.hpp"

namespace bv::sys {
namespace {

using namespace std::chrono_literals;

TEST(StatfsHelper, AnswersAsTheKernelDoes) {
  const System& live = liveSystem();
  const std::string tooLong(PATH_MAX + 10, 'x');
  auto answers = statfsEachWithin({"/", "/proc", "/no/such/path", "/" + tooLong, "/proc"}, live,
                                  5000ms);
  ASSERT_EQ(answers.size(), 5u);
  for (size_t i : {0u, 1u, 4u}) {
    ASSERT_TRUE(answers[i].ok()) << i << ": " << answers[i].error().message;
    auto direct = live.statfs(i == 0 ? "/" : "/proc");
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(answers[i]->bsize, direct->bsize);
    EXPECT_EQ(answers[i]->blocks, direct->blocks);
    EXPECT_EQ(answers[i]->files, direct->files);
  }
  ASSERT_FALSE(answers[2].ok());
  EXPECT_EQ(answers[2].error().message, "no such file or directory");
  ASSERT_FALSE(answers[3].ok());
  EXPECT_EQ(answers[3].error().message, "file name too long");
  EXPECT_EQ(statfsCallsUnderWay(), 0u);
}

// The helper processes of this process: its children in the helper's role.
std::set<pid_t> helpers() {
  std::set<pid_t> found;
  for (const auto& [child, state] : testsupport::childrenOf(::getpid())) {
    std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    if (text.find(kStatfsHelperRole) != std::string::npos) found.insert(child);
  }
  return found;
}

// Later requests reuse the idle helper (no process per request), and many
// paths pass in batches.
TEST(StatfsHelper, ManyRequestsAndLongBatchesInOneIdleHelper) {
  std::vector<std::string> paths(700, "/");
  for (size_t i = 0; i < paths.size(); i += 3) paths[i] = "/no/such/" + std::to_string(i);
  std::set<pid_t> first;
  for (int round = 0; round < 20; ++round) {
    auto answers = statfsEachWithin(paths, liveSystem(), 5000ms);
    ASSERT_EQ(answers.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      if (paths[i] == "/") {
        ASSERT_TRUE(answers[i].ok()) << answers[i].error().message;
      } else {
        ASSERT_FALSE(answers[i].ok());
      }
    }
    if (round == 0) first = helpers();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(helpers(), first) << "round " << round;
  }
}

std::vector<std::string> descriptorsOf(pid_t pid) {
  std::vector<std::string> targets;
  for (const auto& [fd, target] : testsupport::descriptorsOf(pid)) {
    targets.push_back(std::to_string(fd) + ">" + (target.starts_with("socket:") ? "socket" : target));
  }
  return targets;
}

// What the agent holds without close-on-exec (a listening socket among
// them) stays behind: the helper holds /dev/null and its socket alone.
TEST(StatfsHelper, AHelperHoldsOnlyItsOwnDescriptors) {
  const int leaked = ::open("/dev/zero", O_RDONLY);  // not close-on-exec
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 0);
  ASSERT_GE(listener, 0);
  auto lane = startStatfsHelper();
  ASSERT_TRUE(lane.ok()) << lane.error().message;
  ASSERT_TRUE((*lane)->start({"/"}).ok());
  pollfd done{(*lane)->doneFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&done, 1, 5000), 1);
  ASSERT_TRUE((*lane)->takeDone());
  const std::set<pid_t> all = helpers();
  EXPECT_FALSE(all.empty());
  for (pid_t pid : all) {
    EXPECT_EQ(descriptorsOf(pid),
              (std::vector<std::string>{"0>/dev/null", "1>/dev/null", "2>/dev/null", "3>socket"}))
        << pid;
  }
  ::close(leaked);
  ::close(listener);
}

// A helper ends with the process that spawned it, even when that one is
// killed: none lingers orphaned.
TEST(StatfsHelper, AHelperEndsWithItsAgent) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    auto lane = startStatfsHelper();
    std::set<pid_t> spawned = helpers();
    for (int i = 0; i < 5000 && spawned.empty(); ++i) {  // its command line may lag its start
      std::this_thread::sleep_for(1ms);
      spawned = helpers();
    }
    const pid_t helper = lane.ok() && spawned.size() == 1 ? *spawned.begin() : -static_cast<pid_t>(spawned.size()) - (lane.ok() ? 0 : 100);
    [[maybe_unused]] ssize_t written = ::write(pipeEnds[1], &helper, sizeof helper);
    for (;;) ::pause();
  }
  ::close(pipeEnds[1]);
  pid_t helper = 0;
  ASSERT_EQ(::read(pipeEnds[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(pipeEnds[0]);
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  ASSERT_GT(helper, 0);
  const auto giveUpAt = std::chrono::steady_clock::now() + 10s;
  while (!testsupport::processEnded(helper) && std::chrono::steady_clock::now() < giveUpAt) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(testsupport::processEnded(helper));
}

// What a child of this test reports through a pipe: its result, or why it
// could not run.
struct Reported {
  bool ran = false;
  std::string text;
};

// Runs `body` in a child of its own mount namespace (it may change mounts
// there) and returns what it wrote; "SKIP: ..." when it could not run. The
// child is forked: `body` must not need a lock another thread may hold.
Reported inMountNamespace(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {false, "pipe failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    std::string text;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      text = "SKIP: no mount namespace of its own here: " + std::string(std::strerror(errno));
    } else {
      text = body();
    }
    [[maybe_unused]] ssize_t written = ::write(ends[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  return {!text.starts_with("SKIP: "), text};
}

// The file a library this process has mapped was loaded from.
std::string mappedLibrary(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find('/');
    if (at != std::string::npos && line.find("/" + name, at) != std::string::npos) {
      return line.substr(at);
    }
  }
  return "";
}

// A helper is this program again, and the loader must map its libraries
// again: one this program found only through LD_LIBRARY_PATH (its usual
// file is hidden here), the helper finds through the same path, which it
// is given. Without it the helper dies at start, and its calls say how.
TEST(StatfsHelper, AHelperFindsLibrariesThroughTheAgentsLibraryPath) {
  if (::geteuid() != 0) BV_SKIP("needs root to change mounts");
  const std::string library = mappedLibrary("libstdc++.so");
  ASSERT_FALSE(library.empty());
  testsupport::TempTree copies;
  copies.write("libstdc++.so.6", "");
  std::filesystem::copy_file(library, copies.path("libstdc++.so.6"),
                             std::filesystem::copy_options::overwrite_existing);
  copies.write("empty", "");
  struct statvfs where {};
  if (::statvfs(copies.root().c_str(), &where) == 0 && (where.f_flag & ST_NOEXEC) != 0) {
    BV_SKIP("the temporary folder is mounted noexec: no library can be loaded from it");
  }
  for (const bool withPath : {true, false}) {
    SCOPED_TRACE(withPath ? "LD_LIBRARY_PATH set" : "LD_LIBRARY_PATH unset");
    const Reported reported = inMountNamespace([&]() -> std::string {
      if (::mount(copies.path("empty").c_str(), library.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "SKIP: cannot hide " + library + ": " + std::strerror(errno);
      }
      if (withPath) {
        ::setenv("LD_LIBRARY_PATH", copies.root().c_str(), 1);
      } else {
        ::unsetenv("LD_LIBRARY_PATH");
      }
      // A helper of its own, not the idle ones this process may have.
      auto lane = startStatfsHelper();
      if (!lane.ok()) return lane.error().message;
      if (auto started = (*lane)->start({"/"}); !started.ok()) return started.error().message;
      pollfd done{(*lane)->doneFd(), POLLIN, 0};
      if (::poll(&done, 1, 10000) != 1) return "no end of the batch";
      if (!(*lane)->takeDone()) return "statfs not started: helper " + (*lane)->endedHow();
      return (*lane)->answer(0).ok() ? "read" : (*lane)->answer(0).error().message;
    });
    if (!reported.ran) BV_SKIP(reported.text);
    EXPECT_EQ(reported.text, withPath ? "read" : "statfs not started: helper ended: exit status 127");
  }
}

}  // namespace
}  // namespace bv::sys
