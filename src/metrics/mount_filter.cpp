/*
 * Compiles the exclusion pattern and searches mount points with it; a filter without a pattern
 * matches nothing.
 */
#include "metrics/mount_filter.hpp"

#include <string>

namespace bv::metrics {

Result<MountPointFilter> MountPointFilter::compile(std::string_view pattern) {
  // An empty expression would be found in every string and so exclude every mount.
  if (pattern.empty()) return MountPointFilter{};
  try {
    return MountPointFilter{std::regex(pattern.begin(), pattern.end(), std::regex::ECMAScript)};
  } catch (const std::regex_error& error) {
    return Error{error.what()};
  }
}

bool MountPointFilter::excludes(std::string_view mountPoint) const {
  return pattern_ && std::regex_search(mountPoint.begin(), mountPoint.end(), *pattern_);
}

}  // namespace bv::metrics
