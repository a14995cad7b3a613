#pragma once
// The configuration record: filled once at startup, read-only afterwards.

#include <cstdint>
#include <string>

namespace bv {

struct CONF {
  std::int32_t Mode = 0;  // accepted and stored; nothing reads it
  std::string Key;
  std::int32_t Port = 8080;
  bool Metrics = false;  // serve GET /metrics; only the file's `metrics` sets it
};

}  // namespace bv
