#pragma once
// Time from exec of the agent to its first accepted connection on loopback.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bvbench {

// Starts `argv` (stdout and stderr to /dev/null), connects to 127.0.0.1:port
// until it succeeds, then kills and reaps the child. Milliseconds, or
// nothing when it did not accept within two seconds.
std::optional<double> measureStartup(const std::vector<std::string>& argv, std::uint16_t port);

}  // namespace bvbench
