#include "api/connection_crowd.hpp"

#include <malloc.h>

#include <atomic>

namespace bv::api {
namespace {

// Below this many connections at once the heap stays small anyway.
constexpr std::size_t kCrowd = 64;

std::atomic<std::size_t> openConnections{0};
std::atomic<std::size_t> peakSinceTrim{0};
std::atomic<bool> crowdSinceQuiet{false};

}  // namespace

bool crowdHasGone(std::size_t open, std::size_t peak) { return peak >= kCrowd && open <= peak / 4; }

ConnectionMark::ConnectionMark() {
  std::size_t open = openConnections.fetch_add(1) + 1;
  std::size_t peak = peakSinceTrim.load();
  while (open > peak && !peakSinceTrim.compare_exchange_weak(peak, open)) {
  }
  if (open >= kCrowd && !crowdSinceQuiet.load()) crowdSinceQuiet = true;
}

ConnectionMark::~ConnectionMark() {
  std::size_t open = openConnections.fetch_sub(1) - 1;
  std::size_t peak = peakSinceTrim.load();
  // Only the thread that moves the peak down trims; the next, smaller crowd
  // is then measured from here.
  if (crowdHasGone(open, peak) && peakSinceTrim.compare_exchange_strong(peak, open)) {
    ::malloc_trim(0);
  }
  // The steps above stop below a crowd; what the last connections of one
  // held is given back once all have gone.
  if (open == 0 && crowdSinceQuiet.exchange(false)) ::malloc_trim(0);
}

}  // namespace bv::api
