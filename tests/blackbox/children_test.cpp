// What the programs the agent starts get from it, against the real kernel:
// no descriptor of the agent's (so an orphaned child can't keep the port),
// not the service manager's socket, and a truthful exit status even when
// the agent's parent ignores SIGCHLD.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "agent.hpp"
#include "fixture_host.hpp"
#include "raw_client.hpp"
#include "unit/support/notify_socket.hpp"
#include "unit/support/skip.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;

bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (!slurp(path).empty()) return true;
  }
  return false;
}

// A fixture host without lsb-release, so the agent runs `lsb_release`: ours,
// first on PATH, made of `script`.
class AgentChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent asks the program only when it is installed at its usual place.
    if (!std::filesystem::exists("/usr/bin/lsb_release")) BV_SKIP("no /usr/bin/lsb_release");
    host_.startTicking();
  }

  std::vector<std::string> envWithFake(const std::string& script) {
    const std::string bin = host_.tree().root() + "/bin";
    host_.tree().write("bin/lsb_release", "#!/bin/sh\n" + script);
    ::chmod((bin + "/lsb_release").c_str(), 0755);
    std::vector<std::string> env = host_.env();
    env.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
    return env;
  }

  std::string file(const std::string& name) const { return host_.tree().root() + "/" + name; }

  FixtureHost host_;
};

// "N -> target" for each descriptor the listing shows, from `ls -l`.
std::map<int, std::string> descriptorsIn(const std::string& listing) {
  std::map<int, std::string> found;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t name = line.rfind(' ', arrow - 1) + 1;
    found[std::stoi(line.substr(name, arrow - name))] = line.substr(arrow + 4);
  }
  return found;
}

TEST_F(AgentChildren, AChildOfAStatusRequestHoldsOnlyTheStandardDescriptors) {
  const std::string listing = file("fds.txt");
  // The subshell redirects its own output; the script's shell stays as started.
  auto env = envWithFake("(ls -l /proc/$$/fd > " + listing + ")\n");
  const int port = freePort();
  Agent agent({"-port", std::to_string(port)}, env);
  ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();
  // Clients connected meanwhile: their accepted sockets are the agent's too.
  std::vector<RawConnection> idle;
  for (int i = 0; i < 3; ++i) idle.emplace_back(port);
  idle[0].send("GET /stat HTTP/1.1\r\n");  // one half-way through a head

  HttpAnswer answer = get(port, "/stat");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto held = descriptorsIn(slurp(listing));
  // The shell keeps its script open on a descriptor of its own choosing.
  std::erase_if(held, [](const auto& entry) { return entry.second.ends_with("/bin/lsb_release"); });
  ASSERT_EQ(held.size(), 3u) << slurp(listing);
  EXPECT_EQ(held[0], "/dev/null");
  EXPECT_TRUE(held[1].starts_with("pipe:")) << held[1];
  EXPECT_EQ(held[2], held[1]);  // its errors are read with its output
}

// The manager's socket is the agent's alone: a program it starts must not
// take it for its own and tell the manager things about the agent.
TEST_F(AgentChildren, AChildDoesNotSeeTheNotifySocket) {
  bv::testsupport::NotifySocket notify(file("notify"));
  ASSERT_TRUE(notify.bound());
  const std::string seen = file("seen.txt");
  auto env = envWithFake("echo \"${NOTIFY_SOCKET-unset}\" > " + seen + "\n");
  env.push_back("NOTIFY_SOCKET=" + file("notify"));
  const int port = freePort();
  Agent agent({"-port", std::to_string(port)}, env);
  ASSERT_EQ(notify.next(10s), "READY=1") << agent.err();
  ASSERT_EQ(get(port, "/stat").status, 200);
  EXPECT_EQ(slurp(seen), "unset\n");
}

TEST_F(AgentChildren, AnAgentKilledWhileItsChildRunsCanBeRestartedOnItsPort) {
  const std::string pidFile = file("child.pid");
  // Outlives the agent; its own process group, so the test can end it.
  auto env = envWithFake("echo $$ > " + pidFile + "\nexec sleep 20\n");
  const int port = freePort();
  auto first = std::make_unique<Agent>(std::vector<std::string>{"-port", std::to_string(port)}, env);
  ASSERT_TRUE(first->waitUntilListening(port)) << first->err();
  RawConnection asking(port);
  ASSERT_TRUE(asking.send("GET /stat HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(waitForFile(pidFile, 5s));
  const pid_t child = std::stoi(slurp(pidFile));
  ::kill(first->pid(), SIGKILL);
  EXPECT_EQ(first->waitForExit(), 128 + SIGKILL);

  // No one may be left holding the port: connections are refused, not
  // accepted into a backlog nobody serves, and a new agent binds it.
  EXPECT_FALSE(RawConnection(port).ok());
  Agent second({"-port", std::to_string(port)}, env);
  const bool listening = second.waitUntilListening(port);
  ::killpg(child, SIGKILL);
  ASSERT_TRUE(listening) << second.err();
  EXPECT_EQ(get(port, "/nothing-here").status, 404);
}

TEST_F(AgentChildren, AFailingChildIsAFailureEvenWhenTheParentIgnoresSigchld) {
  // Exits 3 after printing facts that would win if they were believed.
  auto env = envWithFake(
      "echo 'Distributor ID:\tUbuntu'\necho 'Release:\t99.04'\necho 'Codename:\tfake'\nexit 3\n");
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGCHLD ignored by the parent" : "SIGCHLD as usual");
    const int port = freePort();
    std::vector<std::string> launcher;
    // The shell sets the disposition and its exec keeps it, as for any
    // program started by a parent that ignores SIGCHLD.
    if (ignored) launcher = {"/bin/sh", "-c", "trap '' CHLD; exec \"$0\" \"$@\""};
    Agent agent({"-port", std::to_string(port)}, env, launcher);
    ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();
    HttpAnswer answer = get(port, "/stat");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The failure path: the platform comes from os-release.
    EXPECT_NE(answer.body.find("\"platform\":\"debian\""), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find("99.04"), std::string::npos) << answer.body;
    EXPECT_EQ(figuresOf(agent.pid()).zombieChildren, 0);
  }
}

}  // namespace
}  // namespace blackbox
