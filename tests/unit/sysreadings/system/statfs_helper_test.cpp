// The real host's statfs calls go through a helper process (this test
// program spawned in the helper's role): its answers and errors are those
// of the kernel, as a direct call gives them, and it holds nothing else.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sysreadings/system/bounded_statfs.hpp"
#include "sysreadings/system/descriptors.hpp"
#include "sysreadings/system/statfs_helper.hpp"
#include "sysreadings/system/statfs_region.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::sys {
namespace {

using namespace std::chrono_literals;

TEST(StatfsHelper, AnswersAsTheKernelDoes) {
  const System& live = liveSystem();
  ASSERT_TRUE(live.statfsInHelper());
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
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) {
      std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
      std::string text((std::istreambuf_iterator<char>(cmdline)), {});
      if (text.find(kStatfsHelperRole) != std::string::npos) found.insert(child);
    }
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
  std::map<int, std::string> held;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(dir)) {
    held[std::stoi(fd.path().filename())] = std::filesystem::read_symlink(fd.path());
  }
  std::vector<std::string> targets;
  for (const auto& [fd, target] : held) {
    targets.push_back(std::to_string(fd) + ">" + (target.rfind("socket:", 0) == 0 ? "socket" : target));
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

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close, 4, ") Z ") == 0;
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
  while (!gone(helper) && std::chrono::steady_clock::now() < giveUpAt) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(gone(helper));
}

// The fallbacks for kernels without close_range (or a seccomp profile
// that refuses it), run in a child of a child so this process keeps its
// own: descriptors from 5 up go, those below stay.
TEST(StatfsHelper, FallbacksCloseAsCloseRangeWould) {
  for (int method = 0; method < 2; ++method) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int fd : {5, 6, 9, 40}) ::dup2(0, fd);
      if (method == 0) {
        if (!closeListedDescriptorsFrom(5)) ::_exit(3);
      } else {
        closeDescriptorsUpToLimitFrom(5);
      }
      for (int fd = 5; fd <= 40; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) ::_exit(1);
      }
      ::_exit(::fcntl(2, F_GETFD) == -1 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "method " << method << ": " << status;
  }
}

}  // namespace
}  // namespace bv::sys
