// A child program that hangs must not hold a status request: lsb_release is
// stopped, with everything it started, after its time limit.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent.hpp"
#include "fixture_host.hpp"
#include "raw_client.hpp"
#include "unit/support/processes.hpp"
#include "unit/support/skip.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;

TEST(SlowChildren, AHangingLsbReleaseIsStoppedWithWhatItStarted) {
  // The agent asks the program only when it is installed at its usual place.
  if (!std::filesystem::exists("/usr/bin/lsb_release")) BV_SKIP("no /usr/bin/lsb_release");
  FixtureHost host;  // no etc/lsb-release: the agent runs the program
  host.startTicking();
  const std::string bin = host.tree().root() + "/bin", pidFile = host.tree().root() + "/helper.pid";
  host.tree().write("bin/lsb_release",
                    "#!/bin/sh\nsleep 60 &\necho $! > " + pidFile + "\nsleep 60\n");
  ::chmod((bin + "/lsb_release").c_str(), 0755);
  std::vector<std::string> env = host.env();
  env.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
  const int port = freePort();
  Agent agent({"-port", std::to_string(port)}, env);
  ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();

  auto started = std::chrono::steady_clock::now();
  HttpAnswer answer = get(port, "/stat");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.status, 200) << answer.body;
  // The platform comes from os-release once the program has failed.
  EXPECT_NE(answer.body.find("\"platform\":\"debian\""), std::string::npos) << answer.body;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 3s + scaled(5s));

  // Killed with its group; orphaned, it may linger unreaped as a zombie.
  pid_t helper = 0;
  std::ifstream(pidFile) >> helper;
  ASSERT_GT(helper, 0);
  // The kill may not have landed yet.
  for (auto until = std::chrono::steady_clock::now() + scaled(5s);
       !bv::testsupport::processEnded(helper) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(bv::testsupport::processEnded(helper))
      << "the program's own child survived: " << bv::testsupport::statOf(helper).state;
  EXPECT_EQ(figuresOf(agent.pid()).zombieChildren, 0);
}

}  // namespace
}  // namespace blackbox
