#pragma once
// Where bounded statfs takes its lanes: idle helper processes kept for the
// next requests on the real host, a fresh thread lane for a System under test.

#include <memory>

#include "common/result.hpp"
#include "sysreadings/system/statfs_lane.hpp"

namespace bv::sys {

// A lane for `system`: a helper process when it wants one (the real host),
// else a thread of its own. Fails with "statfs not started: <reason>".
Result<std::shared_ptr<StatfsLane>> takeLane(const System& system);
// Back to the idle lanes once its batch is over.
void giveBackLane(std::shared_ptr<StatfsLane> lane);

}  // namespace bv::sys
