#pragma once
// Where bounded statfs takes its lanes: idle helper processes kept for the
// next requests, else a fresh one; or, in tests, lanes of their own making.

#include <memory>

#include "common/result.hpp"
#include "sysreadings/statfs/statfs_lane.hpp"

namespace bv::sys {

// An idle lane, for calls that stand for `system`'s. Fails with "statfs not
// started: <reason>".
Result<std::shared_ptr<StatfsLane>> takeLane(const System& system);
// Back to the idle lanes once its batch is over.
void giveBackLane(std::shared_ptr<StatfsLane> lane);

// The one seam for tests: while a maker is set, every lane comes from it
// (a thread calling the fake System's statfs, or a scripted lane) instead
// of a helper process, which calls the kernel's. Returns the maker it
// replaces; nullptr goes back to helpers.
using LaneMaker = std::shared_ptr<StatfsLane> (*)(const System&);
LaneMaker setLaneMakerForTesting(LaneMaker maker);

}  // namespace bv::sys
