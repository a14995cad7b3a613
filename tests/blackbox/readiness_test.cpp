// Readiness for a service manager: "READY=1" on $NOTIFY_SOCKET once the
// port accepts, and never when listening fails.

#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "agent.hpp"
#include "raw_client.hpp"
#include "unit/support/notify_socket.hpp"

namespace blackbox {
namespace {

TEST(Readiness, ReadyIsSentOnceThePortAccepts) {
  TempTree files;
  bv::testsupport::NotifySocket notify(files.path("notify"));
  ASSERT_TRUE(notify.bound());
  int port = freePort();
  Agent agent({"-port", std::to_string(port)}, {"NOTIFY_SOCKET=" + files.path("notify")});
  ASSERT_EQ(notify.next(std::chrono::seconds(10)), "READY=1") << agent.err();
  // No waiting for the port: by now it must accept.
  EXPECT_TRUE(RawConnection(port).ok());
  EXPECT_EQ(notify.next(std::chrono::milliseconds(200)), "(none)");
  EXPECT_EQ(agent.err(), "");
}

TEST(Readiness, FailedListenEndsTheAgentBeforeAnyReadiness) {
  TempTree files;
  bv::testsupport::NotifySocket notify(files.path("notify"));
  ASSERT_TRUE(notify.bound());
  int port = freePort();
  Agent holder({"-port", std::to_string(port)});
  ASSERT_TRUE(holder.waitUntilListening(port));
  // A taken port, and one outside the range (a configuration error).
  const std::pair<std::string, int> cases[] = {{std::to_string(port), 1}, {"70000", 2}};
  for (const auto& [badPort, status] : cases) {
    Finished run = runToExit({"-port", badPort}, {"NOTIFY_SOCKET=" + files.path("notify")});
    EXPECT_EQ(run.status, status) << badPort;
    EXPECT_EQ(notify.next(std::chrono::milliseconds(100)), "(none)") << badPort;
  }
}

TEST(Readiness, UnreachableManagerIsReportedAndTheAgentServesOn) {
  TempTree files;
  int port = freePort();
  Agent agent({"-port", std::to_string(port)}, {"NOTIFY_SOCKET=" + files.path("absent")});
  ASSERT_TRUE(agent.waitUntilListening(port)) << agent.err();
  EXPECT_EQ(get(port, "/mtr").status, 200);
  EXPECT_EQ(agent.err(), "notify " + files.path("absent") + ": no such file or directory\n");
}

}  // namespace
}  // namespace blackbox
