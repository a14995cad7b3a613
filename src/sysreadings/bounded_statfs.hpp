#pragma once
// statfs with a deadline. A filesystem that doesn't answer (an unreachable
// network mount) must not hold a status request forever, nor pile up
// threads: the calls run on a worker thread (parked between calls, a new one
// when all are busy or hanging) while the caller waits at most until each
// call's deadline.
//
// The paths of one request go to one worker in one hand-off: a thread switch
// costs more than a statfs. When one of them hangs, the caller gives up on it
// at its deadline and hands the paths after it to a fresh worker.
//
// At most one call per path is under way at a time: a caller that finds a
// call for its path already under way shares that call's answer, and fails at
// once when someone has already given up on that call, or it has run longer
// than the caller's own deadline (the path hangs).
// So hung calls cost one thread per hanging path, and no more than
// kMaxStatfsCalls calls run at once.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sysreadings/system.hpp"

namespace bv::sys {

inline constexpr std::size_t kMaxStatfsCalls = 64;

// The statistics, the system's error, or: "statfs timed out after 5s"; for
// a path whose earlier call still hangs "statfs timed out earlier and has
// not returned yet"; when kMaxStatfsCalls calls run "too many statfs calls
// hanging"; when no worker can be started "statfs not started: <reason>".
// `system` must outlive the call, which may go on after a time-out.
Result<FsStats> statfsWithin(const std::string& path, const System& system,
                             std::chrono::milliseconds deadline);

// statfsWithin for each path, in one hand-off; the answers in path order.
std::vector<Result<FsStats>> statfsEachWithin(const std::vector<std::string>& paths,
                                              const System& system,
                                              std::chrono::milliseconds deadline);

// Calls under way (hanging ones included); for tests and diagnostics.
std::size_t statfsCallsUnderWay();

}  // namespace bv::sys
