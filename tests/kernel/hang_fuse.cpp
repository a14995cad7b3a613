// A FUSE filesystem whose server answers the handshake and then leaves
// every request unanswered: a statfs of its mount point waits in the kernel
// as with a FUSE server that hangs. Prints "ready" once mounted.
//
//   hang_fuse MOUNTPOINT [--unread]
//
// By default it reads each request and answers none: the caller then waits
// in an uninterruptible wait, which not even SIGKILL ends. With --unread it
// reads nothing after the handshake: the request stays queued and the
// caller's wait is killable, as with a server that stopped reading or an
// NFS server that is gone. SIGUSR1 makes it answer: the requests it holds
// and all after them (statfs with fixed figures, everything else ENOSYS).
// Ends (and with it the mount's connection) on SIGTERM or SIGKILL.

#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t answering = 0;

void startAnswering(int) { answering = 1; }

bool reply(int fd, std::uint64_t unique, int error, const void* body, std::size_t size) {
  fuse_out_header header{};
  header.len = static_cast<std::uint32_t>(sizeof header + size);
  header.error = -error;
  header.unique = unique;
  std::vector<char> out(sizeof header + size);
  std::memcpy(out.data(), &header, sizeof header);
  if (size > 0) std::memcpy(out.data() + sizeof header, body, size);
  return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

void answer(int fd, const fuse_in_header& in) {
  if (in.opcode == FUSE_INTERRUPT || in.opcode == FUSE_FORGET) return;  // no reply expected
  if (in.opcode == FUSE_STATFS) {
    fuse_statfs_out out{};
    out.st.bsize = 4096;
    out.st.frsize = 4096;
    out.st.blocks = 1000;
    out.st.bfree = 500;
    out.st.bavail = 400;
    out.st.files = 100;
    out.st.ffree = 50;
    out.st.namelen = 255;
    reply(fd, in.unique, 0, &out, sizeof out);
  } else {
    reply(fd, in.unique, ENOSYS, nullptr, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--unread") != 0)) {
    std::fprintf(stderr, "usage: hang_fuse MOUNTPOINT [--unread]\n");
    return 2;
  }
  const bool unread = argc == 3;
  struct sigaction action{};
  action.sa_handler = startAnswering;  // no SA_RESTART: a read under way returns
  ::sigaction(SIGUSR1, &action, nullptr);
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open /dev/fuse");
    return 1;
  }
  const std::string options =
      "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (::mount("hangfs", argv[1], "fuse.hangfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    std::perror("mount");
    return 1;
  }
  std::vector<char> buffer(1 << 20);
  std::vector<fuse_in_header> held;
  bool initialised = false;
  for (;;) {
    if (answering) {
      for (const fuse_in_header& in : held) answer(fd, in);
      held.clear();
    } else if (unread && initialised) {
      ::usleep(10000);  // not pause(): the signal may come just before it
      continue;
    }
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == ENOENT)) continue;  // ENOENT: interrupted request
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return got < 0 ? 1 : 0;
    fuse_in_header in;
    std::memcpy(&in, buffer.data(), sizeof in);
    if (in.opcode == FUSE_INIT) {
      fuse_init_out init{};
      init.major = FUSE_KERNEL_VERSION;
      init.minor = FUSE_KERNEL_MINOR_VERSION;
      init.max_readahead = 4096;
      init.max_write = 4096;
      if (!reply(fd, in.unique, 0, &init, sizeof init)) return 1;
      initialised = true;
      std::printf("ready\n");
      std::fflush(stdout);
    } else if (answering) {
      answer(fd, in);
    } else {
      held.push_back(in);
    }
  }
}
