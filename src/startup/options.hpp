#pragma once
// The command line: the five options, their parsing and the usage text.
// Pure: the arguments come in as a vector, the outcome goes out as a value;
// printing and exiting are the caller's business.

#include <string>
#include <string_view>
#include <vector>

#include "common/conf.hpp"

namespace bv::startup {

struct Options {
  CONF conf;               // -mode, -key, -port
  std::string configPath;  // -c
  bool showVersion = false;  // -v
};

enum class ParseEnd {
  Run,    // options parsed; carry on
  Help,   // -h / -help: print the usage text, exit status 0
  Failed  // print `message`, a line feed and the usage text, exit status 2
};

struct ParseOutcome {
  ParseEnd end = ParseEnd::Run;
  Options options;
  std::string message;  // the error's message line, without its line feed
};

// Parses the arguments after the program name, starting from `defaults`.
// Parsing stops at the first non-option, a lone "-", or "--"; whatever
// follows is ignored.
ParseOutcome parseOptions(const std::vector<std::string>& args, Options defaults = {});

// "Usage of <program>:" and one entry per option, in name order.
std::string usageText(std::string_view program);

}  // namespace bv::startup
