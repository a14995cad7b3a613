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

// For tests of the lanes' use: the lanes for Systems under test come from
// `maker` instead of makeThreadLane (nullptr: from makeThreadLane again).
using LaneMaker = std::shared_ptr<StatfsLane> (*)(const System&);
void setLaneMakerForTesting(LaneMaker maker);

}  // namespace bv::sys
