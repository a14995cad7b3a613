#pragma once
// Closing every descriptor from a number up, on every kernel the agent runs
// on: close_range where it exists (Linux 5.9) and is allowed, else the list
// in /proc/self/fd, else every number below the descriptor limit.

namespace bv::sys {

enum class CloseMethod { kCloseRange, kListing, kUpToLimit };

// Closes descriptors `first` and above; returns how it did so. Only for a
// process with a single thread (a freshly spawned helper): it may allocate.
CloseMethod closeDescriptorsFrom(int first);

// The fallbacks alone, so that a test can run them where close_range works.
bool closeListedDescriptorsFrom(int first);  // false when /proc/self/fd can't be read
void closeDescriptorsUpToLimitFrom(int first);

}  // namespace bv::sys
