#pragma once
// The agent's entry: options, configuration file, version line or API.

#include <optional>
#include <string>

#include "common/conf.hpp"

namespace bv::startup {

// Returns the process exit status: 2 for an option error or a configuration
// file that can't be read or decoded, 0 for help or the version line,
// otherwise whatever `API` returns.
int run(int argc, char** argv);

// What a failed configuration load writes to standard error, each part in
// one write: the log line ("YYYY/MM/DD HH:MM:SS <error>\n", empty when the
// failure logs none) and the abnormal end ("panic: ...").
struct LoadFailure {
  std::string logLine;
  std::string panic;
};

// Reads and decodes the file at `path` into `conf`; nothing on success.
std::optional<LoadFailure> loadConfig(const std::string& path, CONF& conf);

}  // namespace bv::startup
