#pragma once
// The configuration record: filled once at startup, read-only afterwards.

#include <cstdint>
#include <optional>
#include <string>

namespace bv {

// The `tls` mapping: the certificate (its chain after it) and its key, and
// optionally the CA whose certificates clients must present.
struct TLSConf {
  std::string CertFile;
  std::string KeyFile;
  std::string ClientCaFile;  // empty: no client certificate asked for
};

struct CONF {
  std::int32_t Mode = 0;  // accepted and stored; nothing reads it
  std::string Key;
  std::int32_t Port = 8080;
  bool Metrics = false;  // serve GET /metrics; only the file's `metrics` sets it
  std::optional<TLSConf> Tls;  // absent: the port speaks plain HTTP
};

}  // namespace bv
