/*
 * Starts an agent as a child process, collects its output and exchanges raw HTTP with it over
 * loopback. The constructor builds the argument list and environment and points the child's output
 * at files in the object's own tree, or at a pipe or socket the test holds. Both waiting methods
 * reap the child and record that in `exited_`, which the destructor consults before it kills.
 * Requests go through RawConnection, and parseAnswer turns the received bytes into an HttpAnswer.
 * A test takes a port from freePort, hands it to an Agent and calls waitUntilListening before it
 * sends anything.
 */
#include "agent.hpp"

#include "raw_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace blackbox {
using Clock = std::chrono::steady_clock;

std::string HttpAnswer::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

// The port in `address` stays 0, so bind lets the kernel pick one and getsockname reads the choice
// back. Nothing reserves the port once the socket is closed.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string agentUnderTest(const char* built) {
  const bool shortLimits = std::string_view(built) == kShortLimitsAgent;
  const char* named = std::getenv(shortLimits ? "BRISVANE_SHORT_LIMITS_AGENT" : "BRISVANE_AGENT");
  // A variable that is set but empty counts as unset.
  return named != nullptr && *named != '\0' ? named : built;
}

namespace {
// Never below 1, so limits can only grow: "0", "-3" and "abc" (which strtol reads as 0) all give
// 1.
long timeScale() {
  const char* text = std::getenv("BRISVANE_TIME_SCALE");
  const long factor = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
  return factor > 1 ? factor : 1;
}
}  // namespace

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) { return limit * timeScale(); }
bool stretched() { return timeScale() > 1; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Shell shell(const std::string& command) {
  Shell result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, got);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

namespace {

// An inherited entry is dropped when `extra` has the same name, so the child doesn't see two
// values for it. Whole names are compared: an extra PATH=/x replaces PATH=/usr/bin but leaves
// PATH_INFO alone.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string item = *entry;
    std::string name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const auto& e : extra) replaced |= e.substr(0, e.find('=')) == name;
    if (!replaced) env.push_back(item);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings' own buffers, so `strings` must stay alive and unchanged
// until the spawn is done. The null at the end is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}


std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Agent::Agent(std::vector<std::string> args, std::vector<std::string> env,
             std::vector<std::string> launcher, const char* binary, Launch launch) {
  // With a launcher, its program comes first and the agent's path becomes one of its arguments;
  // without one, the agent's path is itself the program started.
  std::vector<std::string> argv = launcher;
  argv.push_back(launch.asGiven ? std::string(binary) : agentUnderTest(binary));
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = mergedEnvironment(env);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string out = files_.root() + "/stdout", err = files_.root() + "/stderr";
  int pipeFds[2] = {-1, -1};
  if (launch.stdoutSocket) {
    // Close-on-exec keeps both original ends out of the child; the copy dup2 makes as descriptor 1
    // doesn't carry the flag and survives.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFds) != 0) {
      throw std::runtime_error("cannot make a socket pair");
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    stdoutPipe_ = pipeFds[0];
  } else if (launch.stdoutPipe) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    stdoutPipe_ = pipeFds[0];
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // The flag belongs to the open file, which dup2 shares, so setting it here reaches the child's
  // descriptor 1. Our own end is another open file and stays blocking.
  if (launch.nonBlocking && pipeFds[1] >= 0) {
    ::fcntl(pipeFds[1], F_SETFL, ::fcntl(pipeFds[1], F_GETFL) | O_NONBLOCK);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn doesn't search PATH, so the first argument must be a path such as /bin/sh. It
  // returns the error number rather than setting errno.
  int rc = posix_spawn(&pid_, argv.front().c_str(), &actions, nullptr, argvPointers.data(),
                       envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // While we held this end too, a reader of `stdoutPipe_` would never see end of file after the
  // agent ended.
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (rc != 0) throw std::runtime_error("cannot start the agent");
}

Agent::~Agent() {
  if (stdoutPipe_ >= 0) ::close(stdoutPipe_);
  // Once the child is reaped its pid may belong to another process, so it must not be signalled.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Agent::waitUntilListening(int port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + scaled(limit);
  while (Clock::now() < deadline) {
    if (RawConnection(port).ok()) return true;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // Death by signal is reported the way a shell does it: SIGKILL is 9, so 128 + 9 = 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int Agent::waitForExit(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + scaled(limit);
  // If waitUntilListening already reaped the child, the loop is skipped and the stored status
  // returned; a second waitpid could not deliver it again.
  while (!exited_ && Clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exited_ ? exitStatus_ : -1;
}

namespace {

// Lines that found the output busy come from the agent's writer thread, a
// moment after the answer that caused them: read until the file has
// stopped growing.
std::string settled(const std::string& path) {
  // Two equal readings 50 ms apart count as settled. A file that keeps growing is given up on
  // after about 2 seconds, with the latest reading returned.
  std::string text = slurp(path);
  for (auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string again = slurp(path);
    if (again == text) break;
    text = std::move(again);
  }
  return text;
}

}  // namespace

std::string Agent::out() const { return settled(files_.root() + "/stdout"); }
std::string Agent::outNow() const { return slurp(files_.root() + "/stdout"); }
std::string Agent::err() const { return settled(files_.root() + "/stderr"); }

// Without a complete head the answer keeps status 0, which callers take as no answer yet.
HttpAnswer parseAnswer(const std::string& text, std::string* rest) {
  HttpAnswer answer;
  size_t headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string::npos) return answer;
  std::istringstream head(text.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, hence the minimum of 12.
  if (line.size() >= 12) answer.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all spaces the search gives npos, and the erase then clears it
    // whole.
    value.erase(0, value.find_first_not_of(' '));
    answer.headers[lower(line.substr(0, colon))] = value;
  }
  // A missing header reads as "" and so as 0: the body is empty and `rest` begins right after the
  // head.
  size_t length = static_cast<size_t>(std::atoll(answer.header("content-length").c_str()));
  answer.body = text.substr(headEnd + 4, length);
  // substr throws when it starts past the end, as it would for a body that is still incomplete;
  // the min prevents that.
  if (rest != nullptr) *rest = text.substr(std::min(text.size(), headEnd + 4 + length));
  return answer;
}

HttpAnswer sendRaw(int port, const std::string& raw, std::chrono::milliseconds limit) {
  RawConnection connection(port);
  if (!connection.ok() || !connection.send(raw)) return {};
  // Tells when to stop reading, so an agent that keeps the connection open doesn't cost the whole
  // limit. If the blank line starts at offset 80 and Content-Length is 20, 80 + 4 + 20 = 104 bytes
  // are enough. A status other than 0 means the blank line was found, so the find below succeeds.
  auto oneAnswer = [](const std::string& received) {
    HttpAnswer answer = parseAnswer(received);
    size_t length = static_cast<size_t>(std::atoll(answer.header("content-length").c_str()));
    return answer.status != 0 && received.size() >= received.find("\r\n\r\n") + 4 + length;
  };
  return parseAnswer(connection.readUntil(scaled(limit), oneAnswer).text);
}

std::string exchange(int port, const std::string& raw, std::chrono::milliseconds limit) {
  RawConnection connection(port);
  if (!connection.ok() || !connection.send(raw)) return {};
  return connection.readUntilClosed(scaled(limit)).text;
}

HttpAnswer get(int port, const std::string& target, const std::vector<std::string>& headers) {
  std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // Each header is given as "Name: value" without a line end.
  for (const auto& header : headers) raw += header + "\r\n";
  raw += "\r\n";
  return sendRaw(port, raw);
}

Finished runToExit(std::vector<std::string> args, std::vector<std::string> env,
                   std::vector<std::string> launcher) {
  Agent agent(std::move(args), std::move(env), std::move(launcher));
  // Waiting comes before reading, so the output is that of a finished process. On timeout the
  // status is -1, and the agent is killed when `agent` goes out of scope.
  int status = agent.waitForExit();
  return {status, agent.out(), agent.err()};
}

}  // namespace blackbox
