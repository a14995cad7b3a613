/*
 * Checks startup from reading and decoding the config file up to the exit status and output of the
 * whole entry. The lower tests call readConfigFile, loadConfig and panicText directly, and the Run
 * tests go through runCaptured, which redirects the process's own output descriptors. Failures are
 * compared as complete text, because the log line, the panic text and the trace are all part of
 * what is expected. Config files live in a temporary directory that is removed when the test ends.
 */
#include "startup/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "startup/config_file.hpp"
#include "startup/options.hpp"
#include "startup/panic.hpp"

namespace bv::startup {
namespace {

class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place. It returns a pointer
    // into this array, so path_ has to keep its own copy of the text.
    char pattern[] = "/tmp/bv-startup-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    std::string path = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is handed out.
    std::ofstream(path) << content;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the entry with standard output and error sent to files.
struct Captured {
  int status;
  std::string out;
  std::string err;
};

// Reads a descriptor from its start to the end of the file. The seek is needed because writing
// left the offset behind the last byte, where a read would find nothing.
std::string drain(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Takes the arguments by value because argv points into these strings. They must stay unchanged
// until run returns.
Captured runCaptured(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // Empties the stdio buffers before the switch, so that text printed earlier does not end up in
  // the captured files.
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  // Copies of the real descriptors, needed to put them back after the run. Captured text is what
  // has reached descriptors 1 and 2 by the time run returns.
  int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(::fileno(out), 1);
  ::dup2(::fileno(err), 2);
  int status = run(static_cast<int>(argv.size()), argv.data());
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  // Both files are read before they are closed, since a tmpfile is deleted on closing.
  Captured captured{status, drain(::fileno(out)), drain(::fileno(err))};
  std::fclose(out);
  std::fclose(err);
  return captured;
}

// Date, time and two blanks: 10 + 1 + 8 + 1 = 20 characters, which is why the tests cut the prefix
// off with substr(20).
const std::regex kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(ReadConfigFile, NamesTheOperationAndPath) {
  TempDir dir;
  EXPECT_EQ(*readConfigFile(dir.file("conf.yaml", "port: 1\n")), "port: 1\n");
  EXPECT_EQ(readConfigFile(dir.path() + "/missing.yaml").error().message,
            "open " + dir.path() + "/missing.yaml: no such file or directory");
  // A directory can be opened but not read, so the message names the read step instead of open.
  EXPECT_EQ(readConfigFile(dir.path()).error().message, "read " + dir.path() + ": is a directory");
}

TEST(LoadConfig, ReadFailureLogsAndPanics) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.yaml";
  CONF conf;
  auto failure = loadConfig(missing, conf);
  ASSERT_TRUE(failure.has_value());
  const std::string error = "open " + missing + ": no such file or directory";
  EXPECT_TRUE(std::regex_search(failure->logLine, kLogPrefix)) << failure->logLine;
  EXPECT_EQ(failure->logLine.substr(20), error + "\n");
  // The trace lists the innermost function first. The log line and the panic carry the same error
  // text.
  EXPECT_EQ(failure->panic, "panic: " + error + "\n\nat bv::startup::loadConfig\nat bv::startup::run\n");
}

// A decode failure leaves the log line empty, unlike a read failure. Both bad values are reported
// together, and the trace gains decodeConfig as its innermost entry.
TEST(LoadConfig, DecodeFailurePanicsWithoutLogLine) {
  TempDir dir;
  CONF conf;
  auto failure = loadConfig(dir.file("conf.yaml", "mode: x\nport: z\n"), conf);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->logLine, "");
  EXPECT_EQ(failure->panic,
            "panic: yaml: unmarshal errors:\n"
            "\t  line 1: cannot unmarshal !!str `x` into int\n"
            "\t  line 2: cannot unmarshal !!str `z` into int\n"
            "\nat bv::startup::decodeConfig\nat bv::startup::loadConfig\nat bv::startup::run\n");
}

TEST(LoadConfig, FileOverridesTheCommandLine) {
  TempDir dir;
  // Stands for values already taken from the command line. The file sets just the port, so 9000
  // becomes 7000 while the key, which the file does not mention, stays.
  CONF conf{0, "cli", 9000, false, std::nullopt, {}};
  EXPECT_FALSE(loadConfig(dir.file("conf.yaml", "port: 7000\n"), conf).has_value());
  EXPECT_EQ(conf.Port, 7000);
  EXPECT_EQ(conf.Key, "cli");
}

TEST(Run, VersionLineOnly) {
  Captured result = runCaptured({"./brisvane", "-v"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "brisvane v1.0 (simple version)\n");
  EXPECT_EQ(result.err, "");
}

// The config file is loaded before the version is printed, so a failure there gives status 2 and
// leaves standard output empty, even though -v was given.
TEST(Run, BrokenConfigFileWinsOverVersion) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.yaml";
  Captured result = runCaptured({"./brisvane", "-v", "-c", missing});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  const std::string error = "open " + missing + ": no such file or directory";
  EXPECT_TRUE(std::regex_search(result.err, kLogPrefix)) << result.err;
  EXPECT_EQ(result.err.substr(20),
            error + "\npanic: " + error + "\n\nat bv::startup::loadConfig\nat bv::startup::run\n");

  // The quotes make 80 a YAML string, which is not converted to an integer. Here -v comes after
  // -c, and the failure still wins.
  Captured quoted = runCaptured({"./brisvane", "-c", dir.file("conf.yaml", "port: \"80\"\n"), "-v"});
  EXPECT_EQ(quoted.status, 2);
  EXPECT_EQ(quoted.out, "");
  EXPECT_EQ(quoted.err,
            "panic: yaml: unmarshal errors:\n\t  line 1: cannot unmarshal !!str `80` into int\n"
            "\nat bv::startup::decodeConfig\nat bv::startup::loadConfig\nat bv::startup::run\n");
}

TEST(Run, VersionAfterAGoodConfigFile) {
  TempDir dir;
  // An empty file counts as a good config, so the version line is reached.
  Captured result = runCaptured({"./brisvane", "-c", dir.file("conf.yaml", ""), "-v"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "brisvane v1.0 (simple version)\n");
}

// Help and option errors both print the usage to standard error. The status tells them apart: 0
// for requested help, 2 for an error, whose message comes before the usage.
TEST(Run, HelpAndOptionErrorsGoToStandardError) {
  const std::string usage = usageText("/usr/bin/brisvane");
  Captured help = runCaptured({"/usr/bin/brisvane", "-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, usage);

  Captured failed = runCaptured({"/usr/bin/brisvane", "-port"});
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "flag needs an argument: -port\n" + usage);
}

TEST(PanicText, IndentsFurtherLinesByATab) {
  // A tab follows every line feed of the message, the last one included, so the trailing line feed
  // leaves a line holding just a tab before the blank line and the trace.
  EXPECT_EQ(panicText("a\nb\n", {"f", "g"}), "panic: a\n\tb\n\t\n\nat f\nat g\n");
}

}  // namespace
}  // namespace bv::startup
