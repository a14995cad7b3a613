/*
 * Builds the mount table of process 1 by reading lines, parsing each into a MountEntry and, for
 * mountinfo, resolving the device name. ReadMountTable picks the source file; mountinfoEntries
 * sends each parsed line through resolveDevice, while mountsEntries keeps the device as written.
 * In the mountinfo path the first error ends the reading and drops the entries gathered so far,
 * whereas short lines are skipped in both.
 */
#include "sysreadings/disks/mounts.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "common/errors.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/disks/mount_escape.hpp"
#include "sysreadings/text/roots.hpp"
#include "sysreadings/text/fields.hpp"

namespace bv::sys {
namespace {

constexpr std::string_view kSeparator = " - ";

// Splits at every non-overlapping separator, left to right.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view separator) {
  // The parts are views into text, so they must not outlive it.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  // The rest is added even when empty, so the result has at least one part: text without a
  // separator comes back whole.
  parts.push_back(text.substr(start));
  return parts;
}

std::string removeAll(std::string text, std::string_view piece) {
  // The search resumes where the piece was cut out, so a piece formed by joining text from before
  // the cut is kept: removing "/dev" from "/d/devev" leaves "/dev".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
    text.erase(at, piece.size());
  }
  return text;
}

// The last path element after dropping trailing slashes; "/" for all slashes.
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Without this case the lone slash would yield an empty element.
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<std::string> readLink(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return pathError("readlink", path, errno);
    // readlink adds no terminator and doesn't report truncation, so only a count below the buffer
    // size proves that the target is complete.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // possibly truncated: try a larger buffer
  }
}

// "ro" as one of the comma-separated options.
bool readOnlyIn(std::string_view options) {
  // Whole options are compared, so "errors=remount-ro" doesn't make a mount read-only.
  for (std::string_view option : splitAll(options, ",")) {
    if (option == "ro") return true;
  }
  return false;
}

// The steps run in this order, so the "/dev/root" test sees the name that the mapper step
// produced. Takes the line by value because it moves the entry out.
Result<MountEntry> resolveDevice(MountinfoLine line) {
  line.entry.device = resolveMapperDevice(line.entry.device);
  auto device = resolveRootDevice(line.entry.device, line.majorMinor);
  if (!device) return device.error();
  line.entry.device = std::move(device).value();
  return std::move(line.entry);
}

Result<std::vector<MountEntry>> mountinfoEntries(const std::vector<std::string>& lines,
                                                 const std::string& path) {
  std::vector<MountEntry> entries;
  for (const std::string& text : lines) {
    auto line = parseMountinfoLine(text, path);
    if (!line) return line.error();
    // Two layers to tell apart: the Result holds an error for a malformed line, while the empty
    // optional inside it marks a short one to skip.
    if (!line->has_value()) continue;
    auto entry = resolveDevice(std::move(**line));
    if (!entry) return entry.error();
    entries.push_back(std::move(entry).value());
  }
  return entries;
}

std::vector<MountEntry> mountsEntries(const std::vector<std::string>& lines) {
  std::vector<MountEntry> entries;
  for (const std::string& text : lines) {
    if (auto entry = parseMountsLine(text)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

Result<std::optional<MountinfoLine>> parseMountinfoLine(std::string_view line,
                                                        std::string_view path) {
  auto parts = splitAll(line, kSeparator);
  // A second " - " anywhere, even inside a field, also makes the line invalid.
  if (parts.size() != 2) {
    std::string message = "found invalid mountinfo line in file ";
    message.append(path).append(": ").append(line).append(" ");
    return Error{std::move(message)};
  }
  auto before = splitFields(parts[0]);
  auto after = splitFields(parts[1]);
  if (before.size() < 6 || after.size() < 2) return std::optional<MountinfoLine>{};
  // Before the separator, fields 2, 4 and 5 are major:minor, mount point and the mount's own
  // options; after it come filesystem type and device, the reverse of their order in MountEntry.
  // Superblock options, the third field after the separator, are not consulted for "ro".
  MountinfoLine parsed{std::string(before[2]),
                       MountEntry{std::string(after[1]), decodeMountPoint(before[4]),
                                  std::string(after[0]), readOnlyIn(before[5])}};
  return std::optional<MountinfoLine>{std::move(parsed)};
}

std::optional<MountEntry> parseMountsLine(std::string_view line) {
  auto fields = splitFields(line);
  // The fields here are device, mount point, type and options, in that order.
  if (fields.size() < 4) return std::nullopt;
  return MountEntry{std::string(fields[0]), decodeMountPoint(fields[1]), std::string(fields[2]),
                    readOnlyIn(fields[3])};
}

std::string resolveMapperDevice(const std::string& device) {
  if (!device.starts_with("/dev/mapper/")) return device;
  // "/dev/mapper/x" becomes "/mapper/x" before it is joined to the device root, which stands in
  // for the "/dev" part.
  const std::string path = hostPath(Root::Dev, removeAll(device, "/dev"));
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : device;
}

Result<std::string> resolveRootDevice(const std::string& device, std::string_view majorMinor) {
  if (device != "/dev/root") return device;
  std::string relative = "dev/block/";
  relative.append(majorMinor);
  auto link = readLink(hostPath(Root::Sys, relative));
  if (!link) return link.error();
  std::string resolved = device;
  // "root" is certain to be found, as the device equals "/dev/root" here. With a link ending in
  // "/sda1" the result is "/dev/sda1".
  resolved.replace(resolved.find("root"), 4, lastElement(*link));
  return resolved;
}

Result<std::vector<MountEntry>> ReadMountTable() {
  const std::string mountinfo = hostPath(Root::Proc, "1/mountinfo");
  // Only a failed read leads to the "1/mounts" fallback; an invalid line in a readable mountinfo
  // is returned as the error.
  if (auto lines = readLines(mountinfo)) return mountinfoEntries(*lines, mountinfo);
  auto lines = readLines(hostPath(Root::Proc, "1/mounts"));
  if (!lines) return lines.error();
  return mountsEntries(*lines);
}

}  // namespace bv::sys
