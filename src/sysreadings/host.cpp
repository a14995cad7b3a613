/*
 * Gives a default-built record without consulting the system argument.
 */
#include "sysreadings/host.hpp"
namespace bv::sys {
Result<HostRecord> ReadHostRecord(const System&) { return HostRecord{}; }
}  // namespace bv::sys
