#pragma once
// The statfs calls of the real host run in a small helper process, so that
// the agent never sits in an uninterruptible wait itself: a FUSE or network
// mount whose server does not answer can hold a statfs caller in one that
// not even SIGKILL ends, and a process stuck that way keeps its sockets
// (the listening port among them). The helper holds no descriptor of the
// agent's but its end of a socket pair; when one of its calls hangs, the
// agent kills it (SIGKILL) and goes on without it.
//
// It is forked from a process with threads, so the child does only
// async-signal-safe things: it never allocates, and reads the paths from
// and writes the answers into memory shared with the agent.

#include <memory>

#include "common/result.hpp"
#include "sysreadings/system/statfs_lane.hpp"

namespace bv::sys {

// A fresh helper process, idle. Fails with "statfs not started: <reason>".
Result<std::shared_ptr<StatfsLane>> startStatfsHelper();

}  // namespace bv::sys
