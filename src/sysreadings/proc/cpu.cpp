/*
 * Turns the per-CPU lines of stat into seconds, and two such samples into busy fractions.
 * ReadCpuTimes hands the file's lines to parseCpuTimes, which keeps those parseCpuLine accepts;
 * computeCpuUsage then needs the earlier sample first. Nothing is kept between calls.
 */
#include "sysreadings/proc/cpu.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "sysreadings/text/fields.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/text/numbers.hpp"
#include "sysreadings/text/roots.hpp"

namespace bv::sys {
namespace {

// The kernel's USER_HZ; fixed rather than asked for, as every Linux ABI uses it.
constexpr double kTicksPerSecond = 100.0;
// Covers user through softirq; steal, guest and guest_nice stay 0 on lines that lack them.
constexpr size_t kRequiredTimes = 7;

// Field i (1-based) of a line fills these, in order.
constexpr double CpuTimes::*kTimeFields[] = {
    &CpuTimes::user,  &CpuTimes::nice,    &CpuTimes::system, &CpuTimes::idle,
    &CpuTimes::iowait, &CpuTimes::irq,    &CpuTimes::softirq, &CpuTimes::steal,
    &CpuTimes::guest, &CpuTimes::guest_nice,
};

std::optional<CpuTimes> parseCpuLine(std::string_view line) {
  std::vector<std::string_view> fields = splitFields(line);
  if (fields.size() < 1 + kRequiredTimes) return std::nullopt;
  CpuTimes times;
  times.name = std::string(fields[0]);
  const size_t present = std::min(fields.size() - 1, std::size(kTimeFields));
  for (size_t i = 0; i < present; ++i) {
    auto ticks = parseDouble(fields[i + 1]);
    if (!ticks) return std::nullopt;
    times.*kTimeFields[i] = *ticks / kTicksPerSecond;
  }
  return times;
}

// guest and guest_nice are already inside user and nice, so they stay out.
double totalTime(const CpuTimes& t) {
  return t.user + t.system + t.nice + t.iowait + t.irq + t.softirq + t.steal + t.idle;
}

}  // namespace

CpuSample parseCpuTimes(const std::vector<std::string>& lines) {
  CpuSample sample;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].starts_with("cpu")) break;
    if (auto times = parseCpuLine(lines[i])) sample.push_back(std::move(*times));
  }
  return sample;
}

CpuSample ReadCpuTimes() {
  auto lines = readLines(hostPath(Root::Proc, "stat"));
  if (!lines) return {};
  return parseCpuTimes(*lines);
}

CpuUsage computeCpuUsage(const CpuSample& first, const CpuSample& second) {
  CpuUsage usage;
  double idleSum = 0;
  double totalSum = 0;
  const size_t paired = std::min(first.size(), second.size());
  for (size_t i = 0; i < paired; ++i) {
    const double dIdle = second[i].idle - first[i].idle;
    const double dTotal = totalTime(second[i]) - totalTime(first[i]);
    // Only idle is subtracted, so iowait counts as busy. With 3 idle seconds out of 4, the share
    // is 0.25.
    usage.single.push_back(1 - dIdle / dTotal);
    idleSum += dIdle;
    totalSum += dTotal;
  }
  // Weighted by elapsed time, not a mean of `single`: 3 idle of 4 seconds and 0 of 1 give 1 - 3/5
  // = 0.4. Without pairs this is 0/0, a NaN.
  usage.multi = 1 - idleSum / totalSum;
  return usage;
}

}  // namespace bv::sys
