/*
 * Both readings succeed with a record of zeros, whatever the system.
 */
#include "sysreadings/memory.hpp"
namespace bv::sys {
Result<VirtualMemory> ReadVirtualMemory(const System&) { return VirtualMemory{}; }
Result<SwapMemory> ReadSwap(const System&) { return SwapMemory{}; }
}  // namespace bv::sys
