/*
 * Infers the virtualization system and role from marker files and their text. ProbeVirtualization
 * asks the process-wide cache first; on a miss, probeUncached passes one record through the probe
 * steps, and the result is offered to the cache. A step may overwrite the whole record, change one
 * half of it or leave it alone, so the order of the steps is part of the rule: container and
 * CoreOS findings outrank hypervisor ones.
 */
#include "sysreadings/host/virtualization.hpp"

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/host/release_rules.hpp"
#include "sysreadings/text/roots.hpp"

namespace bv::sys {
namespace {

// An empty optional means that no pair has been stored yet. A stored pair of empty strings is a
// valid answer, "nothing detected", and stops further probing just as well.
class VirtualizationCache {
 public:
  std::optional<Virtualization> lookup() const {
    std::shared_lock lock(mutex_);
    // Copied while the lock is held, so the caller can use the pair after it is released.
    return pair_;
  }

  // Only the first offer ever made is stored.
  void offer(const Virtualization& pair) {
    // The flag makes later offers do nothing, but lookup does not go through it, so the write
    // still needs the exclusive lock.
    std::call_once(*once_, [&] {
      std::unique_lock lock(mutex_);
      pair_ = pair;
    });
  }

  void reset() {
    std::unique_lock lock(mutex_);
    pair_.reset();
    // A once_flag can't be rearmed or assigned, so a new one takes its place, which is why once_
    // is a pointer. offer reads that pointer without the lock, so none may run meanwhile.
    once_ = std::make_unique<std::once_flag>();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unique_ptr<std::once_flag> once_ = std::make_unique<std::once_flag>();
  std::optional<Virtualization> pair_;
};

VirtualizationCache& processCache() {
  static VirtualizationCache cache;
  return cache;
}

// Relative names are under the process root; absolute ones are fixed.
std::string probePath(std::string_view name) {
  return name.starts_with('/') ? std::string(name) : hostPath(Root::Proc, name);
}

bool exists(std::string_view name) { return pathExists(probePath(name)); }

// Lines of the file, or nothing when it can't be opened.
std::optional<std::vector<std::string>> linesOf(std::string_view name) {
  auto lines = readLines(probePath(name));
  if (!lines) return std::nullopt;
  return std::move(lines).value();
}

bool anyLineHas(const std::optional<std::vector<std::string>>& lines,
                std::initializer_list<std::string_view> needles) {
  if (!lines) return false;
  for (const std::string& line : *lines) {
    for (std::string_view needle : needles) {
      if (line.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

bool contains(std::string_view name, std::initializer_list<std::string_view> needles) {
  return exists(name) && anyLineHas(linesOf(name), needles);
}

void probeXen(Virtualization& found) {
  if (!exists("xen")) return;
  // A capabilities file that is missing, unreadable or without "control_d" makes this a guest.
  found = {"xen", contains("xen/capabilities", {"control_d"}) ? "host" : "guest"};
}

void probeModules(Virtualization& found) {
  if (!exists("modules")) return;
  auto lines = linesOf("modules");
  // Each test scans all lines before the next one starts, so a kvm line anywhere beats a vboxguest
  // line above it. Needles match inside words: "kvm_intel" counts as kvm.
  if (anyLineHas(lines, {"kvm"})) {
    found = {"kvm", "host"};
  } else if (anyLineHas(lines, {"vboxdrv"})) {
    found = {"vbox", "host"};
  } else if (anyLineHas(lines, {"vboxguest"})) {
    found = {"vbox", "guest"};
  } else if (anyLineHas(lines, {"vmware"})) {
    found = {"vmware", "guest"};
  }
}

void probeCpuAndBus(Virtualization& found) {
  if (contains("cpuinfo",
               {"QEMU Virtual CPU", "Common KVM processor", "Common 32-bit KVM processor"})) {
    found = {"kvm", "guest"};
  }
  // Only the role changes: kvm/host from the modules step becomes kvm/guest, and with nothing
  // found before, the system stays empty.
  if (contains("bus/pci/devices", {"virtio-pci"})) found.role = "guest";
}

void probeOpenVzAndVserver(Virtualization& found) {
  // bc/0 is tested first, because a host that also has vz would otherwise be taken for a guest.
  if (exists("bc/0")) {
    found = {"openvz", "host"};
  } else if (exists("vz")) {
    found = {"openvz", "guest"};
  }
  // Only the system is replaced; the role stays as the earlier steps left it, possibly empty.
  if (contains("self/status", {"s_context:", "VxID:"})) found.system = "linux-vserver";
}

void probeContainers(Virtualization& found) {
  if (exists("1/environ")) {
    // Read whole rather than by lines, since the kernel separates environment entries with NUL
    // bytes. The cgroup tests below can still overwrite this finding.
    auto environment = readFile(probePath("1/environ"));
    if (environment && environment->find("container=lxc") != std::string::npos) {
      found = {"lxc", "guest"};
    }
  }
  if (!exists("self/cgroup")) return;
  auto cgroup = linesOf("self/cgroup");
  if (anyLineHas(cgroup, {"lxc"})) {
    found = {"lxc", "guest"};
  } else if (anyLineHas(cgroup, {"docker"})) {
    found = {"docker", "guest"};
  } else if (anyLineHas(cgroup, {"machine-rkt"})) {
    // The last branch needs a cgroup file that could be opened and names none of these; an
    // unreadable one proves nothing about a host.
    found = {"rkt", "guest"};
  } else if (cgroup && exists("/usr/bin/lxc-version")) {
    found = {"lxc", "host"};
  }
}

void probeCoreOs(Virtualization& found) {
  const std::string osRelease = hostPath(Root::Etc, "os-release");
  if (!pathExists(osRelease)) return;
  auto lines = readLines(osRelease);
  // Runs last, so a CoreOS id replaces even a container found before.
  if (lines && parseOsRelease(*lines).id == "coreos") found = {"rkt", "host"};
}

// The steps in order; a later match overwrites what earlier ones set.
Virtualization probeUncached() {
  Virtualization found;
  probeXen(found);
  probeModules(found);
  probeCpuAndBus(found);
  probeOpenVzAndVserver(found);
  probeContainers(found);
  probeCoreOs(found);
  return found;
}

}  // namespace

Virtualization ProbeVirtualization() {
  VirtualizationCache& cache = processCache();
  if (std::optional<Virtualization> cached = cache.lookup()) return *std::move(cached);
  Virtualization found = probeUncached();
  cache.offer(found);
  return found;
}

void resetVirtualizationCacheForTesting() { processCache().reset(); }

}  // namespace bv::sys
