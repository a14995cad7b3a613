// A FUSE filesystem whose server answers the handshake and then reads every
// request and answers none: a statfs of its mount point waits in the kernel
// for good, as with a FUSE server that hangs. Prints "ready" once mounted.
// Ends (and with it the mount's connection) when it gets SIGTERM or SIGKILL.
//
//   hang_fuse MOUNTPOINT

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hang_fuse MOUNTPOINT\n");
    return 2;
  }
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
  for (;;) {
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
      std::printf("ready\n");
      std::fflush(stdout);
    }
    // Everything else (statfs, interrupts, lookups) stays unanswered.
  }
}
