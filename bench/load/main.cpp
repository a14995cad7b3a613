// brisvane-load: the measuring side of `make bench`. Each command prints one
// line of key=value pairs for bench/run.sh to collect.
//
//   load    --port P --target T --conns N [--seconds S] [--burst | --spread-ms M]
//           [--timeout S] [--pid PID] [--gzip]
//   startup --port P --runs N -- EXE ARGS...
//   sample  --pid PID
//   settle  --pid PID --below-kib K --within S
//   halfopen --port P --conns N --target T --pid PID [--hold-seconds S]

#include <sys/types.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load/half_open.hpp"
#include "load/http_load.hpp"
#include "load/proc_sample.hpp"
#include "load/startup_time.hpp"
#include "load/stats.hpp"

namespace {

using namespace bvbench;

// Options by name without the leading dashes; one given without a value is stored as an empty
// string. The transparent std::less<> lets a string_view be looked up without building a string.
struct Arguments {
  std::map<std::string, std::string, std::less<>> named;
  std::vector<std::string> rest;  // after "--"

  std::string text(std::string_view name, std::string fallback = "") const {
    auto found = named.find(name);
    return found == named.end() ? fallback : found->second;
  }
  // The fallback holds when the option is missing, empty or not a number, because from_chars
  // leaves parsed untouched on failure. Only the leading number is read, so "2.5s" gives 2.5.
  double number(std::string_view name, double fallback) const {
    std::string value = text(name);
    double parsed = fallback;
    if (!value.empty()) std::from_chars(value.data(), value.data() + value.size(), parsed);
    return parsed;
  }
  bool flag(std::string_view name) const { return named.contains(name); }
};

// Starts at 2, after the program and the command. "--port 9100 --burst --conns 50" gives port
// "9100", burst "" and conns "50": a word that starts with "--" is not taken as a value. A plain
// word after a flag would be, so flags go before another option or last. A repeated option keeps
// its last value, and other stray words are skipped.
Arguments parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      arguments.rest.assign(argv + i + 1, argv + argc);
      break;
    }
    if (!arg.starts_with("--")) continue;
    std::string name(arg.substr(2));
    bool hasValue = i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--");
    arguments.named[name] = hasValue ? argv[++i] : "";
  }
  return arguments;
}

// Runs one load and prints its line. The exit code is 0 even when requests failed, so a caller has
// to look at errors=.
int loadCommand(const Arguments& arguments) {
  LoadOptions options;
  options.port = static_cast<std::uint16_t>(arguments.number("port", 0));
  options.target = arguments.text("target", "/");
  // As Prometheus asks on every scrape.
  if (arguments.flag("gzip")) options.headers.push_back("Accept-Encoding: gzip");
  options.connections = static_cast<int>(arguments.number("conns", 1));
  options.burst = arguments.flag("burst");
  options.spread = std::chrono::milliseconds(static_cast<long>(arguments.number("spread-ms", 0)));
  // Seconds may be fractions: 0.5 becomes 500 ms.
  options.duration = std::chrono::milliseconds(
      static_cast<long>(arguments.number("seconds", 10) * 1000));
  options.timeout = std::chrono::milliseconds(
      static_cast<long>(arguments.number("timeout", 10) * 1000));
  const pid_t pid = static_cast<pid_t>(arguments.number("pid", 0));

  raiseFileLimit();
  if (pid > 0) resetPeak(pid);
  // Read right before and right after the run, so that only the growth of the CPU counters is
  // charged to the load.
  std::optional<ProcSample> before = pid > 0 ? sampleProcess(pid) : std::nullopt;
  LoadResult result = runLoad(options);
  std::optional<ProcSample> after = pid > 0 ? sampleProcess(pid) : std::nullopt;

  const auto& ms = result.latenciesMs;
  // Counts answers of whatever status, while requests= prints only those with 200. With 990
  // answers of 200 and 10 of 503 in 10 s, the line says requests=990 and rps=100.0.
  const double answered = static_cast<double>(ms.size() + result.failedStatus);
  std::printf("requests=%zu errors=%llu failed_status=%llu failed_connect=%llu "
              "failed_transfer=%llu timed_out=%llu rps=%.1f p50_ms=%.2f p90_ms=%.2f "
              "p99_ms=%.2f max_ms=%.2f",
              ms.size(), static_cast<unsigned long long>(result.errors()),
              static_cast<unsigned long long>(result.failedStatus),
              static_cast<unsigned long long>(result.failedConnect),
              static_cast<unsigned long long>(result.failedTransfer),
              static_cast<unsigned long long>(result.timedOut),
              answered / result.elapsedSeconds, percentile(ms, 50), percentile(ms, 90),
              percentile(ms, 99), percentile(ms, 100));
  // Without an answer there is nothing to divide by, so the field is left out rather than printed
  // as a non-number.
  if (answered > 0) {
    std::printf(" bytes_per_req=%.0f", static_cast<double>(result.answerBytes) / answered);
  }
  // These fields appear only if both samples succeeded; without --pid, or if the process can't be
  // sampled, the line ends earlier. 500 ms of CPU over 1000 answers prints 0.5000.
  if (before && after && answered > 0) {
    std::printf(" cpu_ms_per_req=%.4f child_cpu_ms_per_req=%.4f hwm_kib=%llu rss_kib=%llu",
                ticksToMs(after->ownTicks - before->ownTicks) / answered,
                ticksToMs(after->childTicks - before->childTicks) / answered,
                static_cast<unsigned long long>(after->hwmKib),
                static_cast<unsigned long long>(after->rssKib));
  }
  std::printf("\n");
  return 0;
}

// Starts the program given after "--" once per run. Failed runs add no time, so the percentiles
// describe the successful ones alone; the exit code is 1 only when none succeeded.
int startupCommand(const Arguments& arguments) {
  const auto port = static_cast<std::uint16_t>(arguments.number("port", 0));
  const int runs = static_cast<int>(arguments.number("runs", 10));
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (auto ms = measureStartup(arguments.rest, port)) times.push_back(*ms);
  }
  std::printf("runs=%d failed=%zu startup_p50_ms=%.2f startup_max_ms=%.2f\n", runs,
              static_cast<size_t>(runs) - times.size(), percentile(times, 50),
              percentile(times, 100));
  return times.empty() ? 1 : 0;
}

// Prints the totals as they stand, not a difference; a caller compares two samples itself. Without
// a sample it prints nothing and returns 1.
int sampleCommand(const Arguments& arguments) {
  auto sample = sampleProcess(static_cast<pid_t>(arguments.number("pid", 0)));
  if (!sample) return 1;
  std::printf("cpu_ms=%.1f child_cpu_ms=%.1f rss_kib=%llu hwm_kib=%llu\n",
              ticksToMs(sample->ownTicks), ticksToMs(sample->childTicks),
              static_cast<unsigned long long>(sample->rssKib),
              static_cast<unsigned long long>(sample->hwmKib));
  return 0;
}

// How long after now the resident size falls under a bound.
int settleCommand(const Arguments& arguments) {
  const pid_t pid = static_cast<pid_t>(arguments.number("pid", 0));
  const auto below = static_cast<std::uint64_t>(arguments.number("below-kib", 8192));
  const auto within = std::chrono::milliseconds(
      static_cast<long>(arguments.number("within", 10) * 1000));
  const auto start = std::chrono::steady_clock::now();
  std::optional<ProcSample> sample;
  // The first sample comes before any sleep, so a process already under the bound settles at about
  // 0 ms. After that the 50 ms step limits how exact the time is. A failed sample ends the loop,
  // prints nothing and returns 1.
  while ((sample = sampleProcess(pid))) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Reaching the bound and running out of time both print a line and return 0; settled= tells
    // them apart. The size must be strictly below: with a bound of 8192, exactly 8192 KiB has not
    // settled.
    if (sample->rssKib < below || elapsed >= within) {
      double ms = std::chrono::duration<double, std::milli>(elapsed).count();
      std::printf("settle_ms=%.0f settled=%d rss_kib=%llu\n", ms, sample->rssKib < below ? 1 : 0,
                  static_cast<unsigned long long>(sample->rssKib));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 1;
}

// Turns the options into one holdHalfOpen run and prints its readings. Without --hold-seconds the
// hold is 0, and the held and closed_by_agent fields stay 0 because they were not measured.
int halfOpenCommand(const Arguments& arguments) {
  HalfOpenOptions options;
  options.port = static_cast<std::uint16_t>(arguments.number("port", 0));
  options.connections = static_cast<int>(arguments.number("conns", 4000));
  options.statusTarget = arguments.text("target", "/stat");
  options.hold = std::chrono::milliseconds(
      static_cast<long>(arguments.number("hold-seconds", 0) * 1000));
  options.pid = static_cast<pid_t>(arguments.number("pid", 0));
  // Has to come before the crowd is opened, since each connection takes a descriptor of this
  // process.
  raiseFileLimit();
  HalfOpenResult r = holdHalfOpen(options);
  std::printf("opened=%d closed_at_once=%d fds_during=%d rss_during_kib=%llu status=%d "
              "status_ms=%.1f fds_held=%d rss_held_kib=%llu closed_by_agent=%d "
              "fds_released=%d rss_released_kib=%llu\n",
              r.opened, r.closedAtOnce, r.fdsDuring,
              static_cast<unsigned long long>(r.rssDuringKib), r.statusCode, r.statusMs,
              r.fdsHeld, static_cast<unsigned long long>(r.rssHeldKib), r.closedByAgent,
              r.fdsReleased, static_cast<unsigned long long>(r.rssReleasedKib));
  // The line is printed in either case; 1 means that not a single connection was opened.
  return r.opened > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // With no command the text is empty and matches none of the names below, so the usage line and
  // exit code 2 follow.
  std::string_view command = argc > 1 ? argv[1] : "";
  Arguments arguments = parse(argc, argv);
  if (command == "load") return loadCommand(arguments);
  if (command == "startup") return startupCommand(arguments);
  if (command == "sample") return sampleCommand(arguments);
  if (command == "settle") return settleCommand(arguments);
  if (command == "halfopen") return halfOpenCommand(arguments);
  std::fprintf(stderr, "usage: %s load|startup|sample|settle|halfopen --options (see bench/load/main.cpp)\n",
               argc > 0 ? argv[0] : "brisvane-load");
  return 2;
}
