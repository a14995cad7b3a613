#pragma once
// The optional YAML configuration file: reading it whole, and decoding it
// into the configuration record.

#include <string>
#include <string_view>

#include "common/conf.hpp"
#include "common/result.hpp"

namespace bv::startup {

// The file's whole content. Errors: "open <path>: <reason>" when it can't be
// opened, "read <path>: <reason>" when reading fails (a directory).
Result<std::string> readConfigFile(const std::string& path);

// Decodes the first YAML document of `text` into `conf`: each of the keys
// `mode`, `key`, `port`, `metrics`, `metrics_mount_points_exclude`, `tls`
// (a mapping of `cert_file`, `key_file` and `client_ca_file`) and
// `network_tests` (a mapping of `mtr`, `iperf3` and `targets`, a sequence of
// networks) present overrides its field, absent keys leave theirs alone.
// The files named under `tls` are not read here. A network that does not
// parse, and a pattern that does not compile ("line N: cannot compile `...`
// as a regular expression: <reason>"), are errors like a wrong type. On
// error `conf` is left unchanged and the error carries the text for the
// operator: "yaml: line N: ..." for syntax, "yaml: unmarshal errors:"
// followed by every type error, one per line, in document order.
Status decodeConfig(std::string_view text, CONF& conf);

}  // namespace bv::startup
