#pragma once
// Runs the built agent as a child process with chosen arguments and
// environment, and talks raw HTTP/1.1 to it over loopback.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "unit/support/temp_tree.hpp"

namespace blackbox {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const;
};

// A build of the agent whose connection limits come from the variables
// BRISVANE_TEST_HEAD_DEADLINE_MS, BRISVANE_TEST_IDLE_LIMIT_MS and
// BRISVANE_TEST_MAX_CONNECTIONS.
inline constexpr const char* kShortLimitsAgent = BRISVANE_SHORT_LIMITS_BINARY;

// A free loopback port at the time of asking.
int freePort();

// The agent to start for one built beside these tests (BRISVANE_BINARY or
// kShortLimitsAgent): the one named in BRISVANE_AGENT, or for the second in
// BRISVANE_SHORT_LIMITS_AGENT, when set (cross-built agents, started through
// binfmt_misc and qemu-user); else the built one itself.
std::string agentUnderTest(const char* built);
// A time limit stretched by BRISVANE_TIME_SCALE (a whole number, 1 when
// unset), which is set only where the agent runs under emulation: limits
// keep their native figures on a native run.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);
bool stretched();  // BRISVANE_TIME_SCALE is above 1

// A file's whole content; empty when it cannot be read.
std::string slurp(const std::string& path);

// A shell command run to its end: its exit status (-1 when it did not
// exit) and its standard output and error together.
struct Shell {
  int status = -1;
  std::string out;
};
Shell shell(const std::string& command);
// `text` in single quotes, for a shell command (no quote inside).
std::string quoted(const std::string& text);

using TempTree = bv::testsupport::TempTree;

// How the agent process is set up, beyond arguments and environment.
struct Launch {
  // Standard output is a pipe the test reads (or leaves full) through
  // Agent::stdoutPipe(), instead of a file.
  bool stdoutPipe = false;
  // The same with a stream socket, as a journal's standard output is.
  bool stdoutSocket = false;
  // The agent's end of that pipe or socket is non-blocking from the start,
  // as when the parent that shares it has set the flag.
  bool nonBlocking = false;
  // The binary is started as given, even where BRISVANE_AGENT names another
  // (for a copy of the agent under test).
  bool asGiven = false;
};

class Agent {
 public:
  // env entries are "NAME=value" and are added to the test's environment.
  // A launcher (a program and its arguments, e.g. setpriv ...) runs the
  // agent in its stead when given.
  // binary: the agent as installed, or kShortLimitsAgent.
  Agent(std::vector<std::string> args, std::vector<std::string> env = {},
        std::vector<std::string> launcher = {}, const char* binary = BRISVANE_BINARY,
        Launch launch = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Waits until the port accepts connections; false if the agent ended first.
  bool waitUntilListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the process to end; returns its exit status, or -1 on timeout.
  int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything written to standard output so far (no pipe), once it has
  // been still for a moment: lines that found the output busy come from
  // the agent's writer thread.
  std::string out() const;
  // What standard output (no pipe) holds at this moment.
  std::string outNow() const;
  // Our end, with Launch::stdoutPipe or stdoutSocket.
  int stdoutPipe() const { return stdoutPipe_; }
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
  int stdoutPipe_ = -1;
  TempTree files_;
};

// Sends raw bytes and reads one answer. An empty status (0) means no answer.
HttpAnswer sendRaw(int port, const std::string& raw,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
// Sends raw bytes and returns everything received until the agent closes.
std::string exchange(int port, const std::string& raw,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
HttpAnswer get(int port, const std::string& target, const std::vector<std::string>& headers = {});
// Parses the first answer in text; the rest is returned in rest, if given.
HttpAnswer parseAnswer(const std::string& text, std::string* rest = nullptr);

// Runs the agent to completion (for startup-only cases).
struct Finished {
  int status;
  std::string out, err;
};
Finished runToExit(std::vector<std::string> args, std::vector<std::string> env = {},
                   std::vector<std::string> launcher = {});

}  // namespace blackbox
