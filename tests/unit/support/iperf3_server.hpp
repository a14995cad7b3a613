#pragma once
// Debian's iperf3 server for a test: started on a port of the test's
// choosing (inside a network namespace when a launcher such as
// "ip netns exec <name>" is given), its output in a log file the test
// reads, stopped (or paused and resumed) by the test, and killed at the
// end whatever happened.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/loopback.hpp"
#include "unit/support/temp_tree.hpp"

extern char** environ;

namespace bv::testsupport {

inline constexpr const char* kIperf3 = "/usr/bin/iperf3";

inline bool haveIperf3() { return ::access(kIperf3, X_OK) == 0; }

class Iperf3Server {
 public:
  // Listens on `port` on every address of its namespace. The launcher is
  // searched on PATH.
  explicit Iperf3Server(int port, std::vector<std::string> launcher = {}) : port_(port) {
    std::vector<std::string> argv = std::move(launcher);
    for (const char* arg : {kIperf3, "-s", "--forceflush", "--logfile"}) argv.emplace_back(arg);
    argv.push_back(logPath());
    argv.insert(argv.end(), {"-p", std::to_string(port)});
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath().c_str(), O_WRONLY | O_CREAT, 0600);
    if (::posix_spawnp(&pid_, pointers.front(), &actions, nullptr, pointers.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Iperf3Server() {
    resume();
    stop();
  }
  Iperf3Server(const Iperf3Server&) = delete;
  Iperf3Server& operator=(const Iperf3Server&) = delete;

  int port() const { return port_; }

  // Waits until the server says it listens for its `test`-th test; false
  // when it ended or never did. Between tests the server closes its
  // listener and opens it again, so a test that follows another must wait
  // for this too, or its connection may be refused.
  bool waitUntilListening(std::chrono::milliseconds limit = std::chrono::seconds(10),
                          int test = 1) {
    return waitForLog("Server listening on " + std::to_string(port_), limit, test);
  }
  // Waits until the log holds `text` `count` times.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit, int count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (occurrences(log(), text) >= count) return true;
      if (ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string log() const { return read(logPath()) + read(errPath()); }

  void pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string logPath() const { return files_.path("iperf3.log"); }
  std::string errPath() const { return files_.path("iperf3.err"); }

  bool ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  static int occurrences(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }

  static std::string read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  TempTree files_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace bv::testsupport
