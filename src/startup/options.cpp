/*
 * Turns command-line arguments into an outcome value and renders the usage text, both from one
 * option table. The parser walks the arguments with a cursor: each round takes one option, looks
 * it up and stores its value straight into the outcome, so a repeated option keeps its last value.
 * A switch is settled from its own argument, whereas a valued option may consume the next one. A
 * round that returns false ends the walk, and the end state tells a normal stop from help or
 * failure.
 */
#include "startup/options.hpp"

#include <optional>

#include "startup/integer_text.hpp"
#include "startup/quote.hpp"

namespace bv::startup {
namespace {

enum class Kind { String, Int, Bool };

struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view description;
  std::string_view nonZeroDefault;  // shown as " (default ...)" when set
};

// In name order, the order of the usage text.
constexpr OptionSpec kOptions[] = {
    {"c", Kind::String, "config path", ""},
    {"key", Kind::String, "access key", ""},
    {"mode", Kind::Int, "access mode", ""},
    {"port", Kind::Int, "port", "8080"},
    {"v", Kind::Bool, "show version", ""},
};

// Null for an unknown name; otherwise a pointer into the static table, valid for the whole run.
const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

// Stores a string or integer value; the error is the message line.
std::optional<std::string> setValue(Options& options, std::string_view name, const std::string& value) {
  if (name == "c") {
    options.configPath = value;
  } else if (name == "key") {
    options.conf.Key = value;
  } else {
    // Only mode and port get here, since the caller has already found the name in the table. Base
    // prefixes work too: "0x1F90" stores 8080.
    auto number = parseSignedInteger(value, 32);
    if (!number.ok()) {
      return "invalid value " + quoteText(value) + " for flag -" + std::string(name) + ": " +
             number.error().message;
    }
    (name == "mode" ? options.conf.Mode : options.conf.Port) = static_cast<std::int32_t>(*number);
  }
  return std::nullopt;
}

class Parser {
 public:
  Parser(const std::vector<std::string>& args, Options defaults)
      : args_(args) {
    outcome_.options = std::move(defaults);
  }

  // Moves the outcome out, so a parser is good for one run.
  ParseOutcome run() {
    while (next_ < args_.size() && parseOne()) {
    }
    return std::move(outcome_);
  }

 private:
  bool fail(std::string message) {
    outcome_.end = ParseEnd::Failed;
    outcome_.message = std::move(message);
    return false;
  }

  // Returns false when parsing ends here.
  bool parseOne() {
    const std::string& arg = args_[next_];
    if (arg.size() < 2 || arg[0] != '-') return false;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++next_;
        return false;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // A third dash or a missing name is refused here, as in "---v" or "-=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++next_;

    std::optional<std::string> value;
    // Only the first equals sign splits, so "-key=a=b" gives the value "a=b"; "-c=" gives an empty
    // value, which is not the same as none.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) {
      // Help is recognised only after the table lookup fails, so a table entry with either name
      // would take precedence.
      if (name == "help" || name == "h") {
        outcome_.end = ParseEnd::Help;
        return false;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    return spec->kind == Kind::Bool ? setSwitch(name, value) : setValued(name, std::move(value));
  }

  // The version switch never takes the next argument as its value.
  bool setSwitch(std::string_view name, const std::optional<std::string>& value) {
    // With "-v false" the switch turns on and "false" then ends the parsing as a non-option;
    // turning it off takes the "-v=false" form.
    if (!value) {
      outcome_.options.showVersion = true;
      return true;
    }
    std::optional<bool> on = parseBool(*value);
    if (!on) {
      return fail("invalid boolean value " + quoteText(*value) + " for -" + std::string(name) +
                  ": parse error");
    }
    outcome_.options.showVersion = *on;
    return true;
  }

  bool setValued(std::string_view name, std::optional<std::string> value) {
    if (!value) {
      if (next_ == args_.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-key -v" stores "-v" as the key.
      value = args_[next_++];
    }
    if (auto message = setValue(outcome_.options, name, *value)) return fail(std::move(*message));
    return true;
  }

  const std::vector<std::string>& args_;
  std::size_t next_ = 0;
  ParseOutcome outcome_;
};

std::string_view kindWord(Kind kind) {
  switch (kind) {
    case Kind::String: return " string";
    case Kind::Int: return " int";
    case Kind::Bool: break;
  }
  return "";
}

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& args, Options defaults) {
  return Parser(args, std::move(defaults)).run();
}

std::string usageText(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program).append(":\n");
  for (const OptionSpec& spec : kOptions) {
    std::string entry = "  -";
    // The kind word counts toward the entry's width: "  -v" is 4 characters and stays on one line,
    // "  -c string" is 11 and wraps.
    entry.append(spec.name).append(kindWord(spec.kind));
    // Short entries keep their description on the same line.
    entry.append(entry.size() <= 4 ? "\t" : "\n    \t");
    entry.append(spec.description);
    if (!spec.nonZeroDefault.empty()) entry.append(" (default ").append(spec.nonZeroDefault).append(")");
    text.append(entry).push_back('\n');
  }
  return text;
}

}  // namespace bv::startup
