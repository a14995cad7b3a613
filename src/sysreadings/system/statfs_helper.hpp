#pragma once
// The statfs calls of the real host run in a small helper process, so that
// the agent never sits in an uninterruptible wait itself: a FUSE or network
// mount whose server does not answer can hold a statfs caller in one that
// not even SIGKILL ends, and a process stuck that way keeps its sockets
// (the listening port among them).
//
// The agent has threads, so it never forks: a helper is the agent's own
// executable (/proc/self/exe, the file it was started from even when that
// has since been replaced) spawned in a role of its own
// (statfs_helper_role.cpp). It starts with standard input and outputs on
// /dev/null, its end of a socket pair and the memory it shares with the
// agent; the agent's environment and signal handlers stay behind, and it
// closes whatever else it was handed. Capabilities the agent holds as
// ambient ones (CAP_DAC_READ_SEARCH under the unit) reach it. It ends with
// the agent (a parent-death signal), and when the agent closes its end.

#include <memory>

#include "common/result.hpp"
#include "sysreadings/system/statfs_lane.hpp"

namespace bv::sys {

// A fresh helper process, idle. Fails with "statfs not started: <reason>".
Result<std::shared_ptr<StatfsLane>> startStatfsHelper();

}  // namespace bv::sys
