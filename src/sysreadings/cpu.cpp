/*
 * Hands back empty samples and a zero usage whatever the arguments hold.
 */
#include "sysreadings/cpu.hpp"
namespace bv::sys {
CpuSample ReadCpuTimes() { return {}; }
CpuSample parseCpuTimes(const std::vector<std::string>&) { return {}; }
CpuUsage computeCpuUsage(const CpuSample&, const CpuSample&) { return {}; }
}  // namespace bv::sys
