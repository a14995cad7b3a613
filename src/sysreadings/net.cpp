/*
 * Reading and parsing succeed with empty samples; the throughput has no devices and zero totals.
 */
#include "sysreadings/net.hpp"
namespace bv::sys {
Result<NicSample> ReadNicCounters() { return NicSample{}; }
Result<NicSample> parseNicCounters(const std::vector<std::string>&) { return NicSample{}; }
NetThroughput computeThroughput(const NicSample&, const NicSample&) { return {}; }
}  // namespace bv::sys
