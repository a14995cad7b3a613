// The /metrics text of fuzzed readings (every reading failed or read, names
// and label values of any bytes, any figures), read back by a strict reader
// of the text format here: every line complete, each family once with its
// HELP and TYPE before its samples, counters named _total, label values
// valid UTF-8 with known escapes, no series twice; a failed reading shows
// as its success gauge at 0 with its families left out, a read one as 1
// with one sample per item, the items' labels and figures read back.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "metrics/exposition.hpp"
#include "utf8_oracle.hpp"

namespace {

using bv::Error;
using bv::Result;
using bv::fuzz::require;
using bv::fuzz::sanitized;
using bv::metrics::Filesystem;
using bv::metrics::MetricReadings;
namespace sys = bv::sys;

// ---- The readings ----

template <class T>
Result<T> readOrFailed(FuzzedDataProvider& input, T value) {
  // The caller has already drawn the value when this bool is read, so a failed reading uses up as
  // much input as a good one.
  if (input.ConsumeBool()) return Error{"failed"};
  return value;
}

// Names whose written forms differ: two items whose labels read back the
// same would be one series twice, which no host gives us.
std::vector<std::string> distinctNames(FuzzedDataProvider& input, size_t most) {
  std::vector<std::string> names;
  std::set<std::string> written;
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, most);
  for (size_t i = 0; i < count; ++i) {
    std::string name = input.ConsumeRandomLengthString(12);
    // Compares the sanitized forms, since different invalid bytes may be written alike. A repeat
    // is dropped, so the list can be shorter than count.
    if (written.insert(sanitized(name)).second) names.push_back(std::move(name));
  }
  return names;
}

sys::FsStats fsStats(FuzzedDataProvider& input) {
  sys::FsStats s;
  for (std::uint64_t* field : {&s.bsize, &s.blocks, &s.bfree, &s.bavail, &s.files, &s.ffree}) {
    // Small figures often, so that a size of 0 comes up.
    *field = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint64_t>(0, 3)
                                 : input.ConsumeIntegral<std::uint64_t>();
  }
  return s;
}

MetricReadings buildReadings(FuzzedDataProvider& input) {
  MetricReadings r;
  // Starts at 1, so the tick rate is never 0.
  r.ticksPerSecond = input.ConsumeIntegralInRange<std::uint64_t>(1, 1000);
  for (std::string& name : distinctNames(input, 3)) {
    sys::CpuTimes times;
    times.name = "cpu" + name;
    for (double* mode : {&times.user, &times.idle, &times.steal}) {
      *mode = input.ConsumeFloatingPointInRange<double>(0, 1e15);
    }
    // The CPU list has no Result around it: an empty list stands for the failed reading, and the
    // table in the entry point treats it so.
    r.cpu.push_back(std::move(times));
  }
  // Braced initialisers are evaluated left to right, so the same input bytes fill the same fields
  // with any compiler. Plain function arguments would not promise that.
  r.activity = readOrFailed(input, sys::KernelActivity{input.ConsumeIntegral<std::uint64_t>(),
                                                       input.ConsumeIntegral<std::uint64_t>(), 0,
                                                       input.ConsumeIntegral<std::uint64_t>()});
  r.load = readOrFailed(input, sys::LoadAverage{input.ConsumeFloatingPoint<double>(), 0, 1});
  sys::NicSample nics;
  for (std::string& name : distinctNames(input, 3)) {
    sys::NicCounters nic{.name = std::move(name)};
    nic.rxBytes = input.ConsumeIntegral<std::uint64_t>();
    nic.txDrops = input.ConsumeIntegral<std::uint64_t>();
    nics.push_back(std::move(nic));
  }
  r.net = readOrFailed(input, std::move(nics));
  r.memory =
      readOrFailed(input, sys::VirtualMemory{.total = input.ConsumeIntegral<std::uint64_t>()});
  r.swap = readOrFailed(input, sys::SwapMemory{.total = input.ConsumeIntegral<std::uint64_t>()});
  r.vmstat =
      readOrFailed(input, sys::VmstatCounts{.pgfault = input.ConsumeIntegral<std::uint64_t>()});
  std::vector<sys::DiskStats> disks;
  for (std::string& name : distinctNames(input, 3)) {
    sys::DiskStats disk{.name = std::move(name)};
    disk.sectorsRead = input.ConsumeIntegral<std::uint64_t>();
    disk.ioMs = input.ConsumeIntegral<std::uint64_t>();
    disks.push_back(std::move(disk));
  }
  r.disks = readOrFailed(input, std::move(disks));
  // Three outcomes: the reading failed, it worked but the kernel has no pressure figures, or there
  // are figures. The middle one must leave no trace in the text.
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
      r.pressure = Error{"failed"};
      break;
    case 1:
      r.pressure = std::optional<sys::Pressure>{};
      break;
    default: {
      sys::Pressure p;
      p.cpu.someMicros = input.ConsumeIntegral<std::uint64_t>();
      if (input.ConsumeBool()) p.io.fullMicros = input.ConsumeIntegral<std::uint64_t>();
      r.pressure = std::optional<sys::Pressure>{p};
    }
  }
  sys::HostRecord host;
  host.hostname = input.ConsumeRandomLengthString(16);
  host.hostid = input.ConsumeRandomLengthString(16);
  r.host = readOrFailed(input, std::move(host));
  r.root = readOrFailed(input, fsStats(input));
  std::vector<Filesystem> filesystems;
  for (std::string& mountPoint : distinctNames(input, 4)) {
    sys::MountEntry mount{input.ConsumeRandomLengthString(12), std::move(mountPoint),
                          input.ConsumeRandomLengthString(8), input.ConsumeBool()};
    // Each filesystem carries its own result, apart from that of the whole list below, so a good
    // list can hold failed entries.
    filesystems.push_back(Filesystem{std::move(mount), readOrFailed(input, fsStats(input))});
  }
  r.filesystems = readOrFailed(input, std::move(filesystems));
  return r;
}

// ---- A strict reader of the text format ----

struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  std::string value;
  // A linear search; a missing label fails the check instead of passing as an empty value.
  std::string label(const std::string& name) const {
    for (const auto& [n, v] : labels) {
      if (n == name) return v;
    }
    require(false, "the label is there");
    return "";
  }
};

// Created when the HELP line is read, given its type by the TYPE line right after it, then filled
// with the samples that follow.
struct Family {
  std::string type;
  std::vector<Sample> samples;
};

// Serves metric and label names alike. The colon that the format allows in metric names is refused
// here.
bool isNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

// Cuts the longest run of name characters off the front of rest. What comes next is left for the
// caller to check, so "a_b{" gives "a_b" and leaves "{".
std::string_view takeName(std::string_view& rest) {
  size_t n = 0;
  while (n < rest.size() && isNameChar(rest[n], n == 0)) ++n;
  require(n > 0, "a name");
  std::string_view name = rest.substr(0, n);
  rest.remove_prefix(n);
  return name;
}

// Undoes the escapes up to the closing quote and leaves rest just behind it. The text "a\"b",
// gives a"b and leaves the comma.
std::string takeLabelValue(std::string_view& rest) {
  require(rest.starts_with("\""), "a label value opens with a quote");
  std::string value;
  for (size_t i = 1;; ++i) {
    require(i < rest.size(), "a label value is closed");
    if (rest[i] == '"') {
      rest.remove_prefix(i + 1);
      // Tested after unescaping: sanitizing the decoded text must change nothing.
      require(sanitized(value) == value, "label values are valid UTF-8");
      return value;
    }
    if (rest[i] != '\\') {
      value += rest[i];
      continue;
    }
    // The increment inside the check steps onto the escaped character, and the loop's own
    // increment then steps past it.
    require(++i < rest.size(), "an escape is complete");
    require(rest[i] == '\\' || rest[i] == '"' || rest[i] == 'n', "a known escape");
    value += rest[i] == 'n' ? '\n' : rest[i];
  }
}

void checkValue(const std::string& text) {
  if (text == "NaN" || text == "+Inf" || text == "-Inf") return;
  // The character test comes first because strtod alone would also take leading blanks, hex and
  // words such as "inf". strtod then catches what the characters allow, such as "1-2", where it
  // stops after the 1.
  require(!text.empty() && text.find_first_not_of("0123456789.e+-") == std::string::npos,
          "a plain number");
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  require(end == text.c_str() + text.size(), "the whole value is a number");
}

// Eats the line from the left: name, optional labels, one blank, value. The view is a copy, so the
// caller's line stays whole.
Sample readSample(std::string_view line, const std::string& family) {
  Sample sample;
  // takeName reads the full name, so a longer name that merely begins with the family's fails.
  require(takeName(line) == family, "a sample carries its family's name");
  std::set<std::string> names;
  if (line.starts_with("{")) {
    line.remove_prefix(1);
    // Accepts "{}" as no labels. A comma before the closing brace fails, because takeName then
    // finds no name.
    for (bool first = true; !line.starts_with("}"); first = false) {
      if (!first) {
        require(line.starts_with(","), "labels apart by commas");
        line.remove_prefix(1);
      }
      std::string name(takeName(line));
      require(names.insert(name).second, "no label twice in a sample");
      require(line.starts_with("="), "label name, then =");
      line.remove_prefix(1);
      sample.labels.emplace_back(name, takeLabelValue(line));
    }
    line.remove_prefix(1);
  }
  require(line.starts_with(" "), "one blank before the value");
  // Everything after the blank counts as the value, so a trailing timestamp would fail checkValue,
  // which allows no blanks.
  sample.value = std::string(line.substr(1));
  checkValue(sample.value);
  return sample;
}

// Walks the text line by line, with current naming the family whose head came last. HELP and TYPE
// are taken together in one step, and any other line must be a sample of current. The checks over
// whole families wait until all the text is read.
std::map<std::string, Family> readStrictly(std::string_view text) {
  std::map<std::string, Family> families;
  std::string current;
  while (!text.empty()) {
    const size_t feed = text.find('\n');
    require(feed != std::string_view::npos, "every line ends with a line feed");
    std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed + 1);
    if (line.starts_with("# HELP ")) {
      line.remove_prefix(7);
      current = std::string(takeName(line));
      require(current.starts_with("brisvane_"), "our prefix");
      // As a second head for the same name is refused, a family's samples can't be split into two
      // groups.
      require(families.emplace(current, Family{}).second, "each family once");
      require(line.starts_with(" ") && line.find('\n') == std::string_view::npos, "HELP text");
      const size_t next = text.find('\n');
      require(next != std::string_view::npos, "TYPE follows HELP");
      std::string_view type = text.substr(0, next);
      text.remove_prefix(next + 1);
      require(type == "# TYPE " + current + " counter" || type == "# TYPE " + current + " gauge",
              "TYPE of the same family, counter or gauge");
      families[current].type = std::string(type.substr(type.rfind(' ') + 1));
      // Comparing the two truths checks both directions: a gauge ending in _total fails, and so
      // does a counter without it.
      require((families[current].type == "counter") == current.ends_with("_total"),
              "counters and only counters end in _total");
      continue;
    }
    require(!current.empty() && !line.starts_with("#"), "a sample after its family's head");
    families[current].samples.push_back(readSample(line, current));
  }
  for (const auto& [name, family] : families) {
    require(!family.samples.empty(), "no family without samples");
    std::set<std::vector<std::pair<std::string, std::string>>> series;
    for (const Sample& sample : family.samples) {
      // The key is the label list without the value, so a family without labels can hold one
      // sample at most.
      require(series.insert(sample.labels).second, "no series twice");
    }
  }
  return families;
}

// ---- What the text must say of the readings ----

// A reading's families: present exactly when it was read (and has items).
struct ReadingFamilies {
  // The value of the "reading" label on the success gauge.
  const char* reading;
  bool ok;
  // Beginnings of family names; each must match at least one family when the reading has something
  // to show.
  std::vector<const char*> prefixes;
};

// Checks both sides of one reading. Its families need a good reading with items, while its success
// gauge follows the outcome alone: a host read with no interfaces shows 1 and no network families.
void checkPresence(const std::map<std::string, Family>& families, const ReadingFamilies& r,
                   bool hasItems) {
  for (const char* prefix : r.prefixes) {
    bool found = false;
    for (const auto& entry : families) found = found || entry.first.starts_with(prefix);
    require(found == (r.ok && hasItems), "families present exactly when read");
  }
  // The gauge family is expected whatever the readings were; at throws if it is missing, which
  // stops the run too.
  const auto& success = families.at("brisvane_reading_success").samples;
  size_t seen = 0;
  for (const Sample& s : success) {
    if (s.label("reading") != r.reading) continue;
    ++seen;
    require(s.value == (r.ok ? "1" : "0"), "success gauge tells the reading's outcome");
  }
  require(seen == 1, "one success gauge per reading");
}

// The unsigned product wraps at 2^64: 2^63 blocks of 2 bytes give 0, and the checks below then
// treat that filesystem as having no size.
std::uint64_t sizeOf(const sys::FsStats& s) { return s.blocks * s.bsize; }

// Compares figures item by item. Samples are paired with readings by index, so the text must keep
// the order of the readings; the counts are checked first, which keeps the indexes in range.
void checkItems(const std::map<std::string, Family>& families, const MetricReadings& r) {
  if (r.net && !r.net->empty()) {
    const auto& rx = families.at("brisvane_network_receive_bytes_total").samples;
    require(rx.size() == r.net->size(), "one sample per interface");
    for (size_t i = 0; i < rx.size(); ++i) {
      require(rx[i].label("device") == sanitized((*r.net)[i].name), "interface name reads back");
      // Compared as text, so a large counter must be written with all its digits and not rounded
      // through a double.
      require(rx[i].value == std::to_string((*r.net)[i].rxBytes), "counter reads back");
    }
  }
  if (r.disks && !r.disks->empty()) {
    const auto& read = families.at("brisvane_disk_read_bytes_total").samples;
    require(read.size() == r.disks->size(), "one sample per disk");
    for (size_t i = 0; i < read.size(); ++i) {
      require(read[i].label("device") == sanitized((*r.disks)[i].name), "disk name reads back");
      // Sectors count 512 bytes each, and this product wraps in the same unsigned way as sizeOf.
      require(read[i].value == std::to_string((*r.disks)[i].sectorsRead * 512), "bytes read back");
    }
  }
  if (!r.filesystems) return;
  std::vector<const Filesystem*> sized, listed;
  for (const Filesystem& fs : *r.filesystems) {
    // A filesystem read with a size belongs in both lists, one that failed in listed alone, and
    // one read with size 0 in neither. One of each gives a single size sample and two success
    // gauges.
    if (fs.stats && sizeOf(*fs.stats) != 0) sized.push_back(&fs);
    if (!fs.stats || sizeOf(*fs.stats) != 0) listed.push_back(&fs);
  }
  // A missing family counts as no samples here, because there may be no filesystem to show.
  auto samplesOf = [&](const char* name) {
    auto found = families.find(name);
    return found == families.end() ? std::vector<Sample>{} : found->second.samples;
  };
  const std::vector<Sample> size = samplesOf("brisvane_filesystem_size_bytes");
  const std::vector<Sample> success = samplesOf("brisvane_filesystem_reading_success");
  require(size.size() == sized.size(), "a size sample per filesystem read with a size");
  require(success.size() == listed.size(), "a success gauge per filesystem listed");
  for (size_t i = 0; i < size.size(); ++i) {
    require(size[i].label("mountpoint") == sanitized(sized[i]->mount.mountPoint) &&
                size[i].label("device") == sanitized(sized[i]->mount.device) &&
                size[i].label("fstype") == sanitized(sized[i]->mount.fsType),
            "filesystem labels read back");
    require(size[i].value == std::to_string(sizeOf(*sized[i]->stats)), "size reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const MetricReadings r = buildReadings(input);
  // The format is checked in full before any figure is compared, so the checks below can look
  // families up by name.
  const std::map<std::string, Family> families = readStrictly(bv::metrics::writeExposition(r));
  // A failed reading counts as known, since it must still show its gauge at 0. What remains is a
  // good reading with an empty optional.
  const bool pressureKnown = !r.pressure || r.pressure->has_value();
  // Ties each gauge label to its outcome and its families. Filesystems have no row, as checkItems
  // looks at their own gauge, and pressure is handled apart for its third outcome.
  const ReadingFamilies readings[] = {
      {"cpu", !r.cpu.empty(), {"brisvane_cpu_"}},
      {"kernel_activity", r.activity.ok(), {"brisvane_context_switches_total", "brisvane_procs_"}},
      {"load_average", r.load.ok(), {"brisvane_load"}},
      {"network", r.net.ok(), {"brisvane_network_"}},
      {"memory", r.memory.ok(), {"brisvane_memory_"}},
      {"swap", r.swap.ok(), {"brisvane_swap_"}},
      {"vmstat", r.vmstat.ok(), {"brisvane_vmstat_"}},
      {"disk_io", r.disks.ok(), {"brisvane_disk_"}},
      {"host", r.host.ok(), {"brisvane_host_info", "brisvane_boot_time_seconds"}},
      {"root_filesystem", r.root.ok(), {"brisvane_root_filesystem_"}},
  };
  for (const ReadingFamilies& reading : readings) {
    bool hasItems = true;
    // Interfaces and disks can be read and still be an empty list, so these two rows need a look
    // at the items. The string_view makes this compare text, not pointers.
    if (reading.prefixes[0] == std::string_view("brisvane_network_"))
      hasItems = r.net && !r.net->empty();
    if (reading.prefixes[0] == std::string_view("brisvane_disk_"))
      hasItems = r.disks && !r.disks->empty();
    checkPresence(families, reading, hasItems);
  }
  if (pressureKnown) {
    checkPresence(families, {"pressure", r.pressure.ok(), {"brisvane_pressure_"}}, true);
  } else {
    // Without kernel support even a gauge at 0 would be wrong, as that means a failed reading.
    for (const Sample& s : families.at("brisvane_reading_success").samples) {
      require(s.label("reading") != "pressure", "no pressure reading where the kernel has none");
    }
  }
  checkItems(families, r);
  return 0;
}
