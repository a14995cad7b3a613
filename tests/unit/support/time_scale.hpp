#pragma once
// A time limit stretched by BRISVANE_TIME_SCALE (a whole number; 1 when
// unset), which is set where the code under test runs under emulation.

#include <chrono>
#include <cstdlib>

namespace bv::testsupport {

inline std::chrono::milliseconds stretched(std::chrono::milliseconds limit) {
  const char* text = std::getenv("BRISVANE_TIME_SCALE");
  const long scale = text ? std::strtol(text, nullptr, 10) : 1;
  return scale > 1 ? limit * scale : limit;
}

}  // namespace bv::testsupport
