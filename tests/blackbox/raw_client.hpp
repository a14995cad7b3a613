#pragma once
// Raw loopback connections for the hostile-client tests: held open, fed
// bytes at will, read until the agent closes, or cut with a reset; and what
// the kernel shows of the agent process (descriptors, threads, memory,
// children).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace blackbox {

class RawConnection {
 public:
  explicit RawConnection(int port);  // connects at once; ok() tells
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&&) = delete;
  RawConnection(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends everything, reading (and keeping) what arrives meanwhile so a
  // peer that answers early never stalls us. False if the peer went away.
  bool send(const std::string& bytes);
  // Reads until the peer closes or the limit passes.
  struct Received {
    std::string text;
    bool closed = false;  // end of stream or reset seen
  };
  Received readUntilClosed(std::chrono::milliseconds limit);
  // Reads until `enough` holds for what arrived, the peer closes, or the limit passes.
  Received readUntil(std::chrono::milliseconds limit,
                     const std::function<bool(const std::string&)>& enough);
  // Closes with a reset instead of an orderly end.
  void reset();

 private:
  void takeAvailable();
  int fd_ = -1;
  std::string pending_;  // received while sending
  bool closed_ = false;
};

// Raises this process's open-file soft limit to at least `wanted` (up to the
// hard limit); the limit now in force.
long raiseOpenFileLimit(long wanted);

struct ProcessFigures {
  int descriptors = 0;
  int threads = 0;
  long rssKiB = 0;
  int zombieChildren = 0;
  // Children still running: the idle statfs helpers the agent keeps, each
  // holding one of its descriptors (and programs it runs at the moment).
  int liveChildren = 0;
  int descriptorsBesideChildren() const { return descriptors - liveChildren; }
};
ProcessFigures figuresOf(pid_t pid);

// The UDP sockets (IPv4 and IPv6) the process holds open now.
int udpSocketsOf(pid_t pid);

}  // namespace blackbox
