#pragma once
// The agent's entry: options, configuration file, version line or API.

namespace bv::startup {

// Returns the process exit status.
int run(int argc, char** argv);

}  // namespace bv::startup
