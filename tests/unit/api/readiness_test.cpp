/*
 * Sends readiness messages to a real socket that the test listens on, and checks what arrives,
 * what becomes of NOTIFY_SOCKET and how failures read. notifyReady takes its address from the
 * environment, which ScopedEnv sets for each round; notifyServiceManager is given the address
 * directly.
 */
#include "api/readiness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "unit/support/notify_socket.hpp"
#include "unit/support/temp_tree.hpp"

namespace bv::api {
namespace {

using testsupport::NotifySocket;
using testsupport::ScopedEnv;
using testsupport::TempTree;

TEST(Readiness, OneReadyDatagramToAPathOrAnAbstractName) {
  TempTree files;
  // The process id keeps the abstract name apart from that of another test run on the same
  // machine, which no temporary directory would do.
  const std::string addresses[] = {
      files.path("notify"),
      "@bv-readiness-test-" + std::to_string(::getpid()),
  };
  for (const auto& address : addresses) {
    NotifySocket listener(address);
    ASSERT_TRUE(listener.bound()) << address;
    ScopedEnv socket("NOTIFY_SOCKET", address);
    ASSERT_TRUE(notifyReady().ok()) << address;
    EXPECT_EQ(listener.next(), "READY=1") << address;
    // A second read that finds nothing shows that exactly one datagram was sent.
    EXPECT_EQ(listener.next(), "(none)") << address;
  }
}

// The variable is ours alone: once used, it is gone, so that no program the
// agent starts takes the manager's socket for its own, and a second call
// finds nothing to send to.
TEST(Readiness, TheVariableIsTakenOutOfTheEnvironmentOnceUsed) {
  TempTree files;
  NotifySocket listener(files.path("notify"));
  ASSERT_TRUE(listener.bound());
  const std::string values[] = {files.path("notify"), files.path("absent"), ""};
  for (const std::string& value : values) {
    ScopedEnv socket("NOTIFY_SOCKET", value);
    // Only the absent socket is an error; an empty value counts as nothing to notify and succeeds.
    EXPECT_EQ(notifyReady().ok(), value != files.path("absent")) << value;
    // The variable must be gone after a failed send too.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << value;
    EXPECT_TRUE(notifyReady().ok()) << value;
  }
  EXPECT_EQ(listener.next(), "READY=1");
  EXPECT_EQ(listener.next(), "(none)");  // the second call sent nothing
}

// The 201 characters of the last address exceed what a Unix socket address can hold, so it must be
// refused rather than cut short.
TEST(Readiness, UnreachableOrMalformedAddressesAreNamedInTheError) {
  TempTree files;
  struct Case {
    std::string address, message;
  } cases[] = {
      {files.path("absent"), "notify " + files.path("absent") + ": no such file or directory"},
      {"relative/notify", "notify relative/notify: not an absolute path or an abstract name"},
      {"/" + std::string(200, 'x'), "notify /" + std::string(200, 'x') + ": name too long"},
  };
  for (const auto& c : cases) {
    auto sent = notifyServiceManager(c.address, "READY=1");
    ASSERT_FALSE(sent.ok()) << c.address;
    EXPECT_EQ(sent.error().message, c.message);
  }
}

}  // namespace
}  // namespace bv::api
