#include "sysreadings/usage.hpp"
namespace bv::sys {
Result<UsageRecord> readUsage(const std::string&, const System&) { return UsageRecord{}; }
UsageRecord usageFromStats(const FsStats&) { return {}; }
}  // namespace bv::sys
