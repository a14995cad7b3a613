#pragma once
// Which mount points /metrics leaves out: those a regular expression
// (ECMAScript, as std::regex has it) finds anywhere in the decoded mount
// point, as the node exporter's mount-points-exclude matches. Built once at
// start; safe to use from any thread.

#include <optional>
#include <regex>
#include <string_view>

#include "common/result.hpp"

namespace bv::metrics {

class MountPointFilter {
 public:
  // An empty pattern leaves nothing out. Fails with the regular expression
  // library's description of what is wrong with the pattern.
  static Result<MountPointFilter> compile(std::string_view pattern);

  // Leaves nothing out.
  MountPointFilter() = default;

  bool excludes(std::string_view mountPoint) const;

 private:
  explicit MountPointFilter(std::regex pattern) : pattern_(std::move(pattern)) {}

  std::optional<std::regex> pattern_;
};

}  // namespace bv::metrics
