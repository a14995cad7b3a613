/*
 * Gathers the host record step by step from uname, sysinfo, the process root and the helpers for
 * platform, virtualization, boot time and host id. ReadHostRecord fills a local record and returns
 * at the first failing step, so callers get a complete reading or an error, not a partly filled
 * record. CountProcesses can also be called by itself.
 */
#include "sysreadings/host/host.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>

#include "common/errors.hpp"
#include "sysreadings/host/boot_time.hpp"
#include "sysreadings/host/host_id.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/text/numbers.hpp"
#include "sysreadings/host/platform.hpp"
#include "sysreadings/text/roots.hpp"
#include "sysreadings/host/virtualization.hpp"

namespace bv::sys {
namespace {

// A node name of 64 bytes or more may have been cut short by uname; the
// kernel's file holds it whole.
constexpr size_t kMaxNodeName = 64;
constexpr size_t kHostnameFileLimit = 512;
constexpr const char* kHostnameFile = "/proc/sys/kernel/hostname";

Result<std::string> readHostname(const System& system) {
  auto uts = system.uname();
  // A uname failure is not reported here; like an empty or overlong name, it leads to the kernel's
  // file.
  if (uts && !uts->nodename.empty() && uts->nodename.size() < kMaxNodeName) return uts->nodename;
  // This path is fixed and doesn't go through hostPath, so a configured process root has no effect
  // on it.
  auto text = readFile(kHostnameFile, kHostnameFileLimit);
  if (!text) return text.error();
  if (text->empty()) return Error{std::string("read ") + kHostnameFile + ": empty file"};
  // The kernel ends the name with a newline, which isn't part of it. back() needs the empty check
  // above.
  if (text->back() == '\n') text->pop_back();
  return std::move(text).value();
}

// Release and machine come from two uname calls, each of which may fail.
Status readKernel(const System& system, HostRecord& host) {
  // Writes straight into the record, so a failure of the second call leaves kernelVersion set; the
  // caller drops the record in that case.
  auto forVersion = system.uname();
  if (!forVersion) return forVersion.error();
  host.kernelVersion = forVersion->release;
  auto forArch = system.uname();
  if (!forArch) return forArch.error();
  host.kernelArch = forArch->machine;
  return okStatus();
}

// Lets unique_ptr close the directory on each way out of CountProcesses, errors included.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<std::uint64_t> CountProcesses() {
  const std::string root = rootDir(Root::Proc);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(root.c_str()));
  if (!dir) return pathError("open", root, errno);
  std::uint64_t count = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round so that a value left by other calls isn't taken for a listing error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    // Process directories are named by their number, so "1" and "4321" count while "self" and
    // "meminfo" don't.
    if (parseUint64(entry->d_name)) ++count;
  }
  if (errno != 0) return pathError("readdir", root, errno);
  return count;
}

Result<HostRecord> ReadHostRecord(const System& system, bool detectPlatform) {
  HostRecord host;
  auto hostname = readHostname(system);
  if (!hostname) return hostname.error();
  host.hostname = std::move(hostname).value();

  // Skipping this step leaves the rest of the record unaffected.
  if (detectPlatform) {
    Platform platform = DetectPlatform(system);
    host.platform = std::move(platform.platform);
    host.platformFamily = std::move(platform.family);
    host.platformVersion = std::move(platform.version);
  }

  // Status converts to true on success, so the negated test catches the error.
  if (Status kernel = readKernel(system, host); !kernel) return kernel.error();

  Virtualization virtualization = ProbeVirtualization();
  host.virtualizationSystem = std::move(virtualization.system);
  host.virtualizationRole = std::move(virtualization.role);

  auto bootTime = ReadBootTime(system);
  if (!bootTime) return bootTime.error();
  host.bootTime = *bootTime;

  auto info = system.sysinfo();
  if (!info) return info.error();
  // Uptime comes from sysinfo on its own and isn't derived from bootTime, so the two needn't add
  // up exactly to the current time.
  host.uptime = static_cast<std::uint64_t>(info->uptimeSeconds);

  auto procs = CountProcesses();
  if (!procs) return procs.error();
  host.procs = *procs;

  host.hostid = ReadHostId();
  return host;
}

}  // namespace bv::sys
