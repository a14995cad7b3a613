#pragma once
// Which virtualization system the agent runs under and in which role, probed
// from files under the process root (and a few fixed paths). Never fails: no
// match leaves both values empty.
//
// Process-wide cache: the first probe that completes stores its pair and it
// is never refreshed. Safe from any thread: readers take a shared lock and
// release it before probing; probes run side by side without a lock; the
// store happens once, under the lock held for writing. Each probe returns
// the pair it found itself, even when another probe's pair was stored.

#include <string>

namespace bv::sys {

struct Virtualization {
  std::string system;  // "xen", "kvm", "vbox", "vmware", "openvz", "linux-vserver", "lxc", ...
  std::string role;    // "host", "guest" or ""
  bool operator==(const Virtualization&) const = default;
};

Virtualization ProbeVirtualization();

// FOR UNIT TESTS ONLY: empties the cache so the next probe fills it again.
// Not safe while other threads probe.
void resetVirtualizationCacheForTesting();

}  // namespace bv::sys
