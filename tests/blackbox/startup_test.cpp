// Starting the agent: version line, configuration file, startup failures.

#include <gtest/gtest.h>

#include "agent.hpp"

namespace blackbox {
namespace {

// No port is probed here: the run has ended with status 0 and printed nothing but the version
// line.
TEST(StartupProcess, VersionLineOnlyAndNothingListens) {
  Finished run = runToExit({"-v"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "brisvane v1.0 (simple version)\n");
  EXPECT_EQ(run.err, "");
}

TEST(StartupProcess, ConfigurationFileOverridesTheCommandLine) {
  TempTree files;
  int port = freePort();
  files.write("conf.yaml", "port: " + std::to_string(port) + "\nkey: from-file\n");
  // Port 1 and from-args are decoys: each setting is also in the file, whose value must win.
  Agent agent({"-port", "1", "-key", "from-args", "-c", files.root() + "/conf.yaml"});
  ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();
  EXPECT_EQ(agent.out(), "Api port: " + std::to_string(port) + "\nApi key: ***\n");
  EXPECT_EQ(get(port, "/mtr", {"key: from-file"}).status, 200);
  // The file's key replaces the one from the command line, so the old key is refused, with status
  // 500.
  EXPECT_EQ(get(port, "/mtr", {"key: from-args"}).status, 500);
}

TEST(StartupProcess, UnreadableConfigurationFailsEvenWithVersionSwitch) {
  Finished run = runToExit({"-v", "-c", "/nonexistent/brisvane.yaml"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  const std::string reason = "open /nonexistent/brisvane.yaml: no such file or directory";
  // "YYYY/MM/DD HH:MM:SS <reason>" then the abnormal end.
  ASSERT_GT(run.err.size(), 20u);
  // The date and time take 10 + 1 + 8 = 19 characters; the 2 added to the length cover the space
  // before the reason and the newline after it.
  EXPECT_EQ(run.err.substr(19, reason.size() + 2), " " + reason + "\n") << run.err;
  EXPECT_NE(run.err.find("panic: " + reason + "\n"), std::string::npos) << run.err;
}

TEST(StartupProcess, OptionErrorPrintsMessageAndUsageWithStatus2) {
  Finished run = runToExit({"-port"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  // Searching backwards from position 0 can match only at the very start, so this checks a prefix
  // and leaves the rest of the usage text open.
  EXPECT_EQ(run.err.rfind("flag needs an argument: -port\nUsage of ", 0), 0u) << run.err;
}

}  // namespace
}  // namespace blackbox
