/*
 * Builds the memory record from meminfo lines and the swap record from sysinfo plus vmstat lines.
 * Memory lines go through a table that maps each key to a member and a scale; presence flags noted
 * on the way tell a stated zero from a missing key. The derived members are then filled in a fixed
 * order, since the cached figure must include reclaimable slab before availability and use are
 * computed. When the kernel states no available figure, it is estimated from zoneinfo, or from
 * free plus cached memory when the inputs for that are lacking.
 */
#include "sysreadings/proc/memory.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "sysreadings/text/fields.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/text/numbers.hpp"
#include "sysreadings/text/roots.hpp"

namespace bv::sys {
namespace {

constexpr std::uint64_t kKibibyte = 1024;
// vmstat counters are scaled by this whatever they count and whatever the page size.
constexpr std::uint64_t kVmstatScale = 4 * 1024;

// Ties a meminfo key to the member it fills and the factor that turns its number into the stored
// unit; the two huge-page counts use 1 because they are not sizes.
struct RecordKey {
  std::string_view key;
  std::uint64_t VirtualMemory::*member;
  std::uint64_t scale;
};
constexpr RecordKey kRecordKeys[] = {
    {"MemTotal", &VirtualMemory::total, kKibibyte},
    {"MemAvailable", &VirtualMemory::available, kKibibyte},
    {"MemFree", &VirtualMemory::free, kKibibyte},
    {"Active", &VirtualMemory::active, kKibibyte},
    {"Inactive", &VirtualMemory::inactive, kKibibyte},
    {"Buffers", &VirtualMemory::buffers, kKibibyte},
    {"Cached", &VirtualMemory::cached, kKibibyte},
    {"Writeback", &VirtualMemory::writeback, kKibibyte},
    {"Dirty", &VirtualMemory::dirty, kKibibyte},
    {"WritebackTmp", &VirtualMemory::writebacktmp, kKibibyte},
    {"Shmem", &VirtualMemory::shared, kKibibyte},
    {"Slab", &VirtualMemory::slab, kKibibyte},
    {"SReclaimable", &VirtualMemory::sreclaimable, kKibibyte},
    {"SUnreclaim", &VirtualMemory::sunreclaim, kKibibyte},
    {"PageTables", &VirtualMemory::pagetables, kKibibyte},
    {"SwapCached", &VirtualMemory::swapcached, kKibibyte},
    {"CommitLimit", &VirtualMemory::commitlimit, kKibibyte},
    {"Committed_AS", &VirtualMemory::committedas, kKibibyte},
    {"HighTotal", &VirtualMemory::hightotal, kKibibyte},
    {"HighFree", &VirtualMemory::highfree, kKibibyte},
    {"LowTotal", &VirtualMemory::lowtotal, kKibibyte},
    {"LowFree", &VirtualMemory::lowfree, kKibibyte},
    {"SwapTotal", &VirtualMemory::swaptotal, kKibibyte},
    {"SwapFree", &VirtualMemory::swapfree, kKibibyte},
    {"Mapped", &VirtualMemory::mapped, kKibibyte},
    {"VmallocTotal", &VirtualMemory::vmalloctotal, kKibibyte},
    {"VmallocUsed", &VirtualMemory::vmallocused, kKibibyte},
    {"VmallocChunk", &VirtualMemory::vmallocchunk, kKibibyte},
    {"HugePages_Total", &VirtualMemory::hugepagestotal, 1},
    {"HugePages_Free", &VirtualMemory::hugepagesfree, 1},
    {"Hugepagesize", &VirtualMemory::hugepagesize, kKibibyte},
};

// Where a recognised key's value goes; no slot for the keys that are only
// checked. nullopt for keys that aren't recognised at all.
struct Destination {
  std::uint64_t* slot;
  std::uint64_t scale;
};
// The returned slot points into `values`, so it is valid only while that object stays in place.
// Keys must match exactly, case and brackets included.
std::optional<Destination> destinationOf(std::string_view key, MeminfoValues& values) {
  for (const auto& known : kRecordKeys) {
    if (known.key == key) return Destination{&(values.memory.*known.member), known.scale};
  }
  if (key == "Active(file)") return Destination{&values.activeFile, kKibibyte};
  if (key == "Inactive(file)") return Destination{&values.inactiveFile, kKibibyte};
  // These have no member to fill, but returning a destination still gets their numbers parsed, so
  // a malformed one fails the whole reading.
  if (key == "Active(anon)" || key == "Inactive(anon)" || key == "Unevictable") {
    return Destination{nullptr, kKibibyte};
  }
  return std::nullopt;
}

// Called only after a value has parsed, so a flag means the number was really read, even if it was
// 0.
void notePresence(std::string_view key, MeminfoValues& values) {
  if (key == "MemTotal") values.hasMemTotal = true;
  if (key == "MemAvailable") values.hasMemAvailable = true;
  if (key == "Active(file)") values.hasActiveFile = true;
  if (key == "Inactive(file)") values.hasInactiveFile = true;
  if (key == "SReclaimable") values.hasSReclaimable = true;
}

// Removes each " kB" in the value, so "16384 kB" becomes "16384" and a bare count passes through
// unchanged. What remains must satisfy the number parser.
std::string withoutKiBSuffix(std::string_view value) {
  constexpr std::string_view kSuffix = " kB";
  std::string out;
  for (size_t at = value.find(kSuffix); at != std::string_view::npos; at = value.find(kSuffix)) {
    out.append(value.substr(0, at));
    value.remove_prefix(at + kSuffix.size());
  }
  out.append(value);
  return out;
}

// Key and value of a "Key: value" line; nullopt unless it has exactly one colon.
std::optional<std::pair<std::string_view, std::string>> splitMeminfoLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // The key is a view into `line` and must not outlive it; the value is an owned string because
  // removing the suffix may have rebuilt it.
  return std::pair{trimSpace(line.substr(0, colon)),
                   withoutKiBSuffix(trimSpace(line.substr(colon + 1)))};
}

std::uint64_t subtractOrZero(std::uint64_t whole, std::uint64_t part) {
  return whole > part ? whole - part : 0;
}

// A zero whole gives 0 rather than NaN, which matters when meminfo was unreadable or the machine
// has no swap.
double percentOf(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0;
  return static_cast<double>(part) / static_cast<double>(whole) * 100;
}

// The smaller of the two compared as doubles, as a whole number of bytes.
std::uint64_t smallerAsDouble(std::uint64_t a, std::uint64_t b) {
  // Above 2^53 a double cannot hold every integer, so the result may differ slightly from both
  // inputs.
  return static_cast<std::uint64_t>(std::min(static_cast<double>(a), static_cast<double>(b)));
}

// Turns a failed read into no lines, for callers that report zeros instead of an error.
std::vector<std::string> linesOrNone(const std::string& path) {
  auto lines = readLines(path);
  return lines ? std::move(lines).value() : std::vector<std::string>{};
}

// Expects `memory.cached` to include reclaimable slab already, while `values` still holds the
// figures as stated. Without all three flags, or without zoneinfo, it falls back to free plus
// cached; otherwise the watermark pages are converted to bytes with the system's page size.
std::uint64_t availableWithoutMemAvailable(const MeminfoValues& values,
                                           const VirtualMemory& memory, const System& system) {
  if (!(values.hasActiveFile && values.hasInactiveFile && values.hasSReclaimable)) {
    return memory.cached + memory.free;
  }
  auto zoneinfo = readLines(hostPath(Root::Proc, "zoneinfo"));
  if (!zoneinfo) return memory.free + memory.cached;
  return estimateAvailable(values, sumLowWatermarks(*zoneinfo) * system.pageSize());
}

Result<VirtualMemory> virtualMemoryFrom(const std::vector<std::string>& meminfoLines,
                                        const System& system, bool needTotal = false) {
  auto values = parseMeminfo(meminfoLines);
  if (!values) return values.error();
  if (needTotal && !values->hasMemTotal) return Error{"no \"MemTotal\" line in meminfo"};
  VirtualMemory memory = values->memory;
  // Must come before the fallback estimate and `used`, which both read the enlarged figure.
  memory.cached += memory.sreclaimable;
  if (!values->hasMemAvailable) {
    memory.available = availableWithoutMemAvailable(*values, memory, system);
  }
  // Each step stops at 0 separately. With total 1000, free 200, buffers 50 and cached 300, used is
  // 450; with free 1200 the first step gives 0 and the rest stay there.
  memory.used = subtractOrZero(
      subtractOrZero(subtractOrZero(memory.total, memory.free), memory.buffers), memory.cached);
  memory.usedPercent = percentOf(memory.used, memory.total);
  return memory;
}

}  // namespace

Result<MeminfoValues> parseMeminfo(const std::vector<std::string>& lines) {
  MeminfoValues values;
  for (const auto& line : lines) {
    auto keyValue = splitMeminfoLine(line);
    if (!keyValue) continue;
    const auto& [key, text] = *keyValue;
    std::optional<Destination> destination = destinationOf(key, values);
    if (!destination) continue;
    auto number = parseUint64(text);
    if (!number) return number.error();
    // A repeated key overwrites the earlier value, so the last line wins.
    if (destination->slot != nullptr) *destination->slot = *number * destination->scale;
    notePresence(key, values);
  }
  return values;
}

std::uint64_t sumLowWatermarks(const std::vector<std::string>& zoneinfoLines) {
  std::uint64_t pages = 0;
  for (const auto& line : zoneinfoLines) {
    std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < 2 || !fields[0].starts_with("low")) continue;
    if (auto value = parseUint64(fields[1])) pages += *value;
  }
  return pages;
}

// Takes the watermark, or half if that is smaller, off both the page cache and the reclaimable
// slab, then takes the watermark off the sum. With 400 of page cache, 60 of slab, 100 free and a
// watermark of 50, it keeps 350 and 30, and returns 100 + 350 + 30 - 50 = 430.
std::uint64_t estimateAvailable(const MeminfoValues& values, std::uint64_t lowWatermarkBytes) {
  const std::uint64_t pageCache = values.activeFile + values.inactiveFile;
  const std::uint64_t reclaimable = values.memory.sreclaimable;
  const std::uint64_t pageCacheKept = pageCache - smallerAsDouble(pageCache / 2, lowWatermarkBytes);
  const std::uint64_t slabKept = reclaimable - smallerAsDouble(reclaimable / 2, lowWatermarkBytes);
  return subtractOrZero(values.memory.free + pageCacheKept + slabKept, lowWatermarkBytes);
}

Result<VirtualMemory> ReadVirtualMemory(const System& system) {
  return virtualMemoryFrom(linesOrNone(hostPath(Root::Proc, "meminfo")), system);
}

// Shares all the arithmetic with the lenient reader; only the handling of an unreadable file and
// the demand for a total differ.
Result<VirtualMemory> ReadVirtualMemoryStrictly(const System& system) {
  auto lines = readLines(hostPath(Root::Proc, "meminfo"));
  if (!lines) return lines.error();
  return virtualMemoryFrom(*lines, system, true);
}

SwapMemory swapFrom(const SysInfo& info, const std::vector<std::string>& vmstatLines) {
  SwapMemory swap;
  // sysinfo states swap in units of `memUnit` bytes, so both figures need the factor before they
  // can be compared or subtracted.
  swap.total = info.totalSwap * info.memUnit;
  swap.free = info.freeSwap * info.memUnit;
  swap.used = swap.total - swap.free;
  swap.usedPercent = percentOf(swap.used, swap.total);
  constexpr std::pair<std::string_view, std::uint64_t SwapMemory::*> kCounters[] = {
      {"pswpin", &SwapMemory::sin},   {"pswpout", &SwapMemory::sout},
      {"pgpgin", &SwapMemory::pgin},  {"pgpgout", &SwapMemory::pgout},
      {"pgfault", &SwapMemory::pgfault}, {"pgmajfault", &SwapMemory::pgmajfault},
  };
  // Six of vmstat's two hundred lines are wanted: only those are split.
  for (const auto& line : vmstatLines) {
    const std::string_view name = firstField(line);
    for (const auto& [key, member] : kCounters) {
      if (name != key) continue;
      std::vector<std::string_view> fields = splitFields(line);
      if (fields.size() < 2) continue;
      // A stated 10 is stored as 40960. A counter that fails to parse keeps its earlier value,
      // which is 0 unless the same name appeared before.
      if (auto value = parseUint64(fields[1])) swap.*member = *value * kVmstatScale;
    }
  }
  return swap;
}

Result<SwapMemory> ReadSwap(const System& system) {
  auto info = system.sysinfo();
  if (!info) return info.error();
  return swapFrom(*info, linesOrNone(hostPath(Root::Proc, "vmstat")));
}

}  // namespace bv::sys
