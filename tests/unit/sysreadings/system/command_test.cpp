#include "sysreadings/system/command.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "unit/sysreadings/host/host_test_support.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "unit/support/processes.hpp"
#include "unit/support/time_scale.hpp"

namespace bv::sys {
namespace {

using namespace std::chrono_literals;

Result<std::string> runShell(const std::string& script, CommandOptions options = {}) {
  return RunCommand("sh", {"-c", script}, options);
}

using testsupport::stretched;

// No child of ours is left unreaped. Children may live on (idle statfs
// helpers of tests that read the live host), but none is a zombie.
bool noZombieLeft() {
  for (const auto& [child, state] : testsupport::childrenOf(::getpid())) {
    if (state == 'Z') return false;
  }
  return true;
}

// Dead: gone from the process table, or a zombie waiting for its new parent.
bool processDead(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + stretched(5s);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (testsupport::processEnded(pid)) return true;
  }
  return testsupport::processEnded(pid);
}

TEST(RunCommand, OutputAndFailureTexts) {
  struct Case {
    const char* script;
    bool merge;
    const char* output;  // nullptr: expect the error
    const char* error;
  };
  const Case cases[] = {
      {"echo a; echo b >&2; echo c", true, "a\nb\nc\n", nullptr},
      {"echo a; echo b >&2; echo c", false, "a\nc\n", nullptr},
      {"printf 'no line feed'", false, "no line feed", nullptr},
      {"cat; echo done", false, "done\n", nullptr},  // stdin is /dev/null
      {"echo partial; exit 3", true, nullptr, "exit status 3"},
      {"kill -TERM $$", false, nullptr, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = runShell(c.script, {.mergeStderr = c.merge, .timeout = 10s});
    if (c.output != nullptr) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, c.output);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
    }
    EXPECT_TRUE(noZombieLeft());
  }
}

TEST(RunCommand, ArgumentsArePassedWithoutAShell) {
  auto result = RunCommand("printf", {"%s|", "a b", "$HOME", "*"}, {});
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result, "a b|$HOME|*|");
}

TEST(RunCommand, ProgramsAreFoundAlongPath) {
  hosttest::TempTree bin;
  bin.write("brisvane-probe", "#!/bin/sh\necho found \"$@\"\n");
  bin.write("not-executable", "#!/bin/sh\necho no\n");
  ASSERT_EQ(::chmod(bin.path("brisvane-probe").c_str(), 0755), 0);
  hosttest::ScopedEnv path("PATH", "/nonexistent:" + bin.root() + ":/usr/bin:/bin");

  auto found = RunCommand("brisvane-probe", {"x"}, {});
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(*found, "found x\n");

  auto missing = RunCommand("not-executable", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            R"(exec: "not-executable": executable file not found in $PATH)");

  auto direct = RunCommand(bin.path("brisvane-probe"), {}, {});
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  EXPECT_EQ(*direct, "found\n");
}

TEST(RunCommand, NothingFoundWithoutPath) {
  hosttest::ScopedEnv path("PATH", "");
  auto result = RunCommand("sh", {"-c", "true"}, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, R"(exec: "sh": executable file not found in $PATH)");
}

TEST(RunCommand, TimeoutKillsTheWholeProcessGroup) {
  hosttest::TempTree dir;
  const std::string pidFile = dir.path("sleeper.pid");
  // The background sleeper keeps the output pipe open too; only the group
  // kill ends it.
  // Long enough for the script to start its sleeper and say which it is.
  auto result = runShell("sleep 30 & echo $! > " + pidFile + "; echo started; sleep 30",
                         {.mergeStderr = true, .timeout = stretched(1s)});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "signal: killed");
  EXPECT_TRUE(noZombieLeft());

  pid_t sleeperPid = 0;
  std::ifstream(pidFile) >> sleeperPid;
  ASSERT_GT(sleeperPid, 0);
  EXPECT_TRUE(processDead(sleeperPid)) << "background child " << sleeperPid << " survived";
}

TEST(RunCommand, TimeoutAlsoCoversAChildThatClosedItsOutput) {
  auto result = runShell("exec >&- 2>&-; sleep 30", {.mergeStderr = true, .timeout = stretched(300ms)});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "signal: killed");
  EXPECT_TRUE(noZombieLeft());
}

TEST(RunCommand, TheChildHoldsOnlyItsThreeStandardDescriptors) {
  // Opened the careless way, without close-on-exec: the runner must still
  // keep them from the child.
  const int file = ::open("/dev/null", O_RDONLY);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 3);
  ASSERT_GE(socket, 3);
  for (bool merge : {false, true}) {
    // `ls` lists the shell's descriptors, not its own directory handle.
    auto result = runShell("ls /proc/$$/fd", {.mergeStderr = merge, .timeout = 10s});
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, "0\n1\n2\n") << "merge " << merge;
  }
  ::close(file);
  ::close(socket);
}

// Restores the disposition of SIGCHLD that a test changed.
class SigchldDisposition {
 public:
  explicit SigchldDisposition(sighandler_t handler) : before_(::signal(SIGCHLD, handler)) {}
  ~SigchldDisposition() { ::signal(SIGCHLD, before_); }

 private:
  sighandler_t before_;
};

TEST(RunCommand, WithSigchldIgnoredTheLostStatusIsAFailure) {
  SigchldDisposition ignored(SIG_IGN);  // the kernel now reaps children itself
  struct Case {
    const char* script;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"exit 3", 10s},
      {"exit 0", 10s},  // even a clean exit: its status can't be known
      {"echo output; exit 3", 0ms},
      {"sleep 30", stretched(300ms)},  // the time-limit path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = runShell(c.script, {.mergeStderr = true, .timeout = c.timeout});
    ASSERT_FALSE(result.ok()) << *result;
    EXPECT_EQ(result.error().message, "wait: no child processes");
  }
}

TEST(RunCommand, ConcurrentCallsKeepTheirOwnOutput) {
  constexpr int kCalls = 8;
  std::vector<std::string> outputs(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([i, &outputs] {
      auto result = RunCommand("sh", {"-c", "sleep 0.1; echo " + std::to_string(i)},
                               {.mergeStderr = false, .timeout = 10s});
      outputs[i] = result.ok() ? *result : result.error().message;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
  EXPECT_TRUE(noZombieLeft());
}

}  // namespace
}  // namespace bv::sys
