#include "sysreadings/command.hpp"

namespace bv::sys {

// Placeholder until the runner lands: reports that nothing can be started.
Result<std::string> RunCommand(const std::string& program, const std::vector<std::string>&,
                               const CommandOptions&) {
  return Error{"exec: \"" + program + "\": not implemented"};
}

}  // namespace bv::sys
