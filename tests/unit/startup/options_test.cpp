/*
 * Checks how command-line arguments become options, what ends parsing early, and how the usage
 * text is laid out. The table rows go through parseOptions in separate calls, so no row sees
 * values left by another. The outcome's end value tells which part to read: the options after Run,
 * the message after Failed. Arguments are passed without the program name, and they are handled
 * from left to right, so several rows depend on what comes first.
 */
#include "startup/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bv::startup {
namespace {

// Values expected after a successful parse. A row whose arguments leave an option alone repeats
// that option's default, such as 8080 for the port.
struct RunCase {
  std::vector<std::string> args;
  std::int32_t mode;
  std::string key;
  std::int32_t port;
  std::string configPath;
  bool showVersion;
};

// Parsing ends without an error at the first argument that is not an option, at a lone dash, or
// after a double dash, so a -port behind one of these leaves 8080 in place. A repeated option
// keeps its last value: -port=1 -port=2 gives 2.
TEST(ParseOptions, SetsValuesAndStopsWhereParsingEnds) {
  // The prefix sets the number base: 010 is octal 8, 0o17 is 15 and 0B1_01 is binary 101, or 5. A
  // value option takes the next argument whatever it looks like, so -key -port stores the text
  // -port. A boolean takes a value only through an equals sign: in -v false -port 1 the word false
  // ends parsing, with the version flag set and the port still 8080.
  const RunCase cases[] = {
      {{}, 0, "", 8080, "", false},
      {{"-port", "9000", "-c", "conf.yaml"}, 0, "", 9000, "conf.yaml", false},
      {{"--port=9000", "--key", "k", "-mode=3"}, 3, "k", 9000, "", false},
      {{"-port", "0x1F90"}, 0, "", 8080, "", false},
      {{"-port", "010"}, 0, "", 8, "", false},
      {{"-port", "0o17"}, 0, "", 15, "", false},
      {{"-port", "0B1_01"}, 0, "", 5, "", false},
      {{"-port", "0x_1f"}, 0, "", 31, "", false},
      {{"-port", "1_000"}, 0, "", 1000, "", false},
      {{"-port", "+7"}, 0, "", 7, "", false},
      {{"-port", "0"}, 0, "", 0, "", false},
      {{"-port", "2147483647"}, 0, "", 2147483647, "", false},
      {{"-port", "-2147483648"}, 0, "", INT32_MIN, "", false},
      {{"-port=1", "-port=2"}, 0, "", 2, "", false},
      {{"run", "-port", "9000"}, 0, "", 8080, "", false},
      {{"-", "-port", "9000"}, 0, "", 8080, "", false},
      {{"--", "-port", "9000"}, 0, "", 8080, "", false},
      {{"-port", "1", "--", "-x"}, 0, "", 1, "", false},
      {{"-key=", "-c="}, 0, "", 8080, "", false},
      {{"-key", "-port"}, 0, "-port", 8080, "", false},
      {{"-key=a=b c"}, 0, "a=b c", 8080, "", false},
      {{"-v"}, 0, "", 8080, "", true},
      {{"--v=false"}, 0, "", 8080, "", false},
      {{"-v", "-v=0"}, 0, "", 8080, "", false},
      {{"-v=T"}, 0, "", 8080, "", true},
      {{"-v", "false", "-port", "1"}, 0, "", 8080, "", true},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    ParseOutcome outcome = parseOptions(c.args);
    // Fatal, because the options are not worth comparing unless parsing ended in Run. It leaves
    // the whole test, so later rows do not run after a failure here.
    ASSERT_EQ(outcome.end, ParseEnd::Run) << label << ": " << outcome.message;
    EXPECT_EQ(outcome.options.conf.Mode, c.mode) << label;
    EXPECT_EQ(outcome.options.conf.Key, c.key) << label;
    EXPECT_EQ(outcome.options.conf.Port, c.port) << label;
    EXPECT_EQ(outcome.options.configPath, c.configPath) << label;
    EXPECT_EQ(outcome.options.showVersion, c.showVersion) << label;
  }
}

TEST(ParseOptions, AcceptsEveryBooleanSpelling) {
  for (std::string word : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(parseOptions({"-v=" + word}).options.showVersion) << word;
  }
  for (std::string word : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The leading -v turns the flag on first, so a false result shows that the word cleared it and
    // is not just the default.
    ParseOutcome outcome = parseOptions({"-v", "-v=" + word});
    EXPECT_EQ(outcome.end, ParseEnd::Run) << word;
    EXPECT_FALSE(outcome.options.showVersion) << word;
  }
}

struct FailCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(ParseOptions, ReportsEachErrorWithItsMessageLine) {
  // Name errors show one dash however the option was written, so --x=1 reports -x, while bad
  // syntax repeats the whole argument. Integers must fit 32 signed bits: 2147483648 is one above
  // the largest and -2147483649 one below the smallest. The rejected value is quoted with escapes,
  // so a real line feed shows as a backslash and an n.
  const FailCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-port", "1", "-Port", "2"}, "flag provided but not defined: -Port"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-key", "k", "--c"}, "flag needs an argument: -c"},
      {{"-port", "2147483648"}, R"(invalid value "2147483648" for flag -port: value out of range)"},
      {{"-mode=-2147483649"}, R"(invalid value "-2147483649" for flag -mode: value out of range)"},
      // The number overflows before the stray letter is reached.
      {{"-port", "99999999999x"}, R"(invalid value "99999999999x" for flag -port: value out of range)"},
      {{"--port="}, R"(invalid value "" for flag -port: parse error)"},
      {{"-port", "08"}, R"(invalid value "08" for flag -port: parse error)"},
      {{"-port", "0x"}, R"(invalid value "0x" for flag -port: parse error)"},
      {{"-port", "1__0"}, R"(invalid value "1__0" for flag -port: parse error)"},
      {{"-port", "_1"}, R"(invalid value "_1" for flag -port: parse error)"},
      {{"-port", "1_"}, R"(invalid value "1_" for flag -port: parse error)"},
      {{"-port", "--1"}, R"(invalid value "--1" for flag -port: parse error)"},
      {{"-port", " 1"}, R"(invalid value " 1" for flag -port: parse error)"},
      {{"-port", "8080\n"}, R"(invalid value "8080\n" for flag -port: parse error)"},
      {{"-v=maybe"}, R"(invalid boolean value "maybe" for -v: parse error)"},
      {{"-v="}, R"(invalid boolean value "" for -v: parse error)"},
  };
  for (const auto& c : cases) {
    ParseOutcome outcome = parseOptions(c.args);
    EXPECT_EQ(outcome.end, ParseEnd::Failed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST(ParseOptions, RecognisesHelpInEveryForm) {
  for (std::string arg : {"-h", "-help", "--h", "--help", "-h=1", "--help=x"}) {
    // Help ends parsing at once, so the unknown -x behind it does not turn the outcome into
    // Failed.
    EXPECT_EQ(parseOptions({"-port", "1", arg, "-x"}).end, ParseEnd::Help) << arg;
  }
  // With the order reversed, the unknown option is met first and its error wins over the help
  // request.
  EXPECT_EQ(parseOptions({"-x", "-h"}).end, ParseEnd::Failed);
}

TEST(UsageText, ListsTheOptionsInNameOrder) {
  // Only the port line shows a default. The boolean has no type word and keeps its description on
  // its own line after a tab.
  EXPECT_EQ(usageText("./brisvane"),
            "Usage of ./brisvane:\n"
            "  -c string\n"
            "    \tconfig path\n"
            "  -key string\n"
            "    \taccess key\n"
            "  -mode int\n"
            "    \taccess mode\n"
            "  -port int\n"
            "    \tport (default 8080)\n"
            "  -v\tshow version\n");
}

}  // namespace
}  // namespace bv::startup
