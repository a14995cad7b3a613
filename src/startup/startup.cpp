/*
 * Drives startup from arguments to exit status. Options are parsed first, because they name the
 * configuration file, and the file is then decoded into the same record. Its keys therefore win
 * over the command line: "-port 9000" together with "port: 8081" in the file leaves 8081. The
 * finished record goes to the API call, whose result becomes the status.
 */
#include "startup/startup.hpp"

#include <vector>

#include "api/api.hpp"
#include "common/output.hpp"
#include "startup/config_file.hpp"
#include "startup/options.hpp"
#include "startup/panic.hpp"

namespace bv::startup {

std::optional<LoadFailure> loadConfig(const std::string& path, CONF& conf) {
  auto text = readConfigFile(path);
  if (!text.ok()) {
    const std::string& message = text.error().message;
    return LoadFailure{localTimestamp() + " " + message + "\n",
                       panicText(message, {"bv::startup::loadConfig", "bv::startup::run"})};
  }
  // The text may be dereferenced only because a failed read has already returned above.
  if (auto status = decodeConfig(*text, conf); !status.ok()) {
    return LoadFailure{"", panicText(status.error().message,
                                     {"bv::startup::decodeConfig", "bv::startup::loadConfig",
                                      "bv::startup::run"})};
  }
  return std::nullopt;
}

int run(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "";
  // The argument vector can be empty, so the program name is skipped only if there is one.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = parseOptions(args);
  if (parsed.end == ParseEnd::Help) {
    writeStderr(usageText(program));
    return 0;
  }
  if (parsed.end == ParseEnd::Failed) {
    writeStderr(parsed.message + "\n" + usageText(program));
    return 2;
  }
  Options& options = parsed.options;
  // The file is read before -v is looked at: a broken file fails even then.
  if (!options.configPath.empty()) {
    if (auto failure = loadConfig(options.configPath, options.conf)) {
      if (!failure->logLine.empty()) writeStderr(failure->logLine);
      writeStderr(failure->panic);
      return 2;
    }
  }
  if (options.showVersion) {
    writeStdout("brisvane v1.0 (simple version)\n");
    return 0;
  }
  return api::API(options.conf);
}

}  // namespace bv::startup
