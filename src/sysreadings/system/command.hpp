#pragma once
// The child-process runner: starts a program found along PATH (no shell),
// captures its output, waits for it, and kills it (with everything it
// started) when a time limit passes. Blocking: call it off the loop threads.

#include <string>
#include <vector>

#include "common/result.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::sys {

// Output on success; failure texts: the start failure, "exit status N",
// "signal: <name>", or "signal: killed" after the time limit.
Result<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args,
                               const CommandOptions& options);

}  // namespace bv::sys
