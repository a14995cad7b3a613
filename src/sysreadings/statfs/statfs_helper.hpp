#pragma once
// The statfs calls run in a small helper process, so that the agent never
// sits in an uninterruptible wait itself: a FUSE or network mount whose
// server does not answer can hold a statfs caller in one that not even
// SIGKILL ends, and a process stuck that way keeps its sockets (the
// listening port among them).
//
// The agent has threads, so it never forks: a helper is the agent's own
// executable (/proc/self/exe, the file it was started from even when that
// has since been replaced) spawned in a role of its own
// (statfs_helper_role.cpp). It starts with standard input and outputs on
// /dev/null, its end of a socket pair and the memory it shares with the
// agent; every other descriptor is closed as it starts. Of the agent's
// environment it gets only LD_LIBRARY_PATH, which the loader may need to
// map the executable's libraries again; the agent's signal handlers stay
// behind. Capabilities the agent holds as ambient ones (CAP_DAC_READ_SEARCH
// under the unit) reach it. It ends with the agent (a parent-death signal),
// and when the agent closes its end.

#include <memory>

#include "common/result.hpp"
#include "sysreadings/statfs/statfs_lane.hpp"

namespace bv::sys {

// A fresh helper process, idle. Fails with "statfs not started: <reason>";
// a helper that ended before it took its first call (the loader could not
// map a library) fails its calls with "statfs not started: helper ended:
// exit status 127" (or the signal that ended it).
Result<std::shared_ptr<StatfsLane>> startStatfsHelper();

}  // namespace bv::sys
