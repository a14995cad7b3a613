#pragma once
// Opening the TLS side of the port. The dynamically linked agent loads the
// TLS module for it, found beside the executable: as installed,
// <prefix>/lib/brisvane/brisvane-tls.so for <prefix>/bin/brisvane; in the
// build folder, brisvane-tls.so next to the agent. Nothing else is looked
// at (no environment), so what is loaded is what was installed with the
// agent. The static agent has the module built in.

#include <memory>

#include "common/conf.hpp"
#include "common/result.hpp"
#include "tls/port.hpp"

namespace bv::tls {

// Loads the module (once) and the pair. Errors are the operator's line: the
// pair's (see tls/openssl/pair.hpp), or "tls: cannot load the TLS module
// <path>: <reason>".
Result<std::unique_ptr<Port>> openPort(const TLSConf& files);

}  // namespace bv::tls
