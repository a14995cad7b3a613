#pragma once
// statfs with a deadline. A filesystem that doesn't answer (an unreachable
// network mount, a FUSE server that never replies) must not hold a status
// request for long, nor pile up helpers.
//
// All the calls of one request share one deadline. They run one after
// another on a lane (a helper process, statfs_helper.hpp), in one hand-off,
// because a wake-up costs more than a statfs. When the lane stops making
// progress, the call under way may hang: the calls after it go to a fresh
// lane at once, so every hanging path of the request is reported at the
// one deadline.
//
// At most one call per path is under way at a time: a caller that finds a
// call for its path under way shares its answer, and fails at once when the
// call has been given up on (it passed its deadline and has not returned).
// A call given up on is left to go on, off every request's path; once it
// returns, its path is read afresh.
//
// At most kMaxStatfsCalls lanes (64) are in a call or hang in one, counted
// from the start of a batch: so never more than that many helpers hang.
// Past kMaxStatfsCalls - kTrustedSlots (56), only paths whose last call
// answered are still read (the root's among them); others are refused.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sysreadings/statfs/call_registry.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::sys {

// The statistics, the system's error, or: "statfs timed out after 5s"; for
// a path whose earlier call still hangs "statfs timed out earlier and has
// not returned yet"; at the cap "too many statfs calls hanging"; when no
// lane can be started "statfs not started: <reason>". The calls are the
// kernel's, made in helpers; `system` is what a test's lanes call instead
// (lane_pool.hpp), and must outlive the call, which may go on after a
// time-out. Throws only what allocating throws, and leaves no call
// unsettled when it does.
Result<FsStats> statfsWithin(const std::string& path, const System& system,
                             std::chrono::milliseconds deadline);

// statfsWithin for each path, all within one deadline; the answers in path
// order.
std::vector<Result<FsStats>> statfsEachWithin(const std::vector<std::string>& paths,
                                              const System& system,
                                              std::chrono::milliseconds deadline);

// Calls under way (hanging ones included until they return or their lane
// ends), and lane slots taken; for tests and diagnostics.
std::size_t statfsCallsUnderWay();
std::size_t statfsSlotsTaken();

}  // namespace bv::sys
