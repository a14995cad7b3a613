/*
 * Picks a host identifier from three sources in a fixed order, taking the first that gives a
 * value. Each helper turns a missing, unreadable or unsuitable file into an empty optional, which
 * is how ReadHostId moves on to the next one.
 */
#include "sysreadings/host/host_id.hpp"

#include <optional>

#include "sysreadings/text/text_ops.hpp"
#include "sysreadings/text/line_reader.hpp"
#include "sysreadings/text/roots.hpp"

namespace bv::sys {
namespace {

// The file's first line when it can be read and has one that is not empty.
std::optional<std::string> firstLine(const std::string& path) {
  auto lines = readLines(path);
  // The order of the tests matters: front() is valid only once the list is known to hold a line.
  if (!lines || lines->empty() || lines->front().empty()) return std::nullopt;
  return lines->front();
}

std::optional<std::string> productUuid() {
  const std::string path = hostPath(Root::Sys, "class/dmi/id/product_uuid");
  if (!pathExists(path)) return std::nullopt;
  if (auto line = firstLine(path)) return asciiLower(*line);
  return std::nullopt;
}

std::optional<std::string> machineId() {
  auto line = firstLine(hostPath(Root::Etc, "machine-id"));
  // The length is the only check, and it makes the cuts below fit exactly: 8 + 4 + 4 + 4 + 12 =
  // 32. An id of another length counts as absent.
  if (!line || line->size() != 32) return std::nullopt;
  const std::string& id = *line;
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
         id.substr(16, 4) + "-" + id.substr(20, 12);
}

std::optional<std::string> bootId() {
  if (auto line = firstLine(hostPath(Root::Proc, "sys/kernel/random/boot_id"))) {
    return asciiLower(*line);
  }
  return std::nullopt;
}

}  // namespace

std::string ReadHostId() {
  if (auto id = productUuid()) return *id;
  if (auto id = machineId()) return *id;
  if (auto id = bootId()) return *id;
  // An empty string tells the caller that no source gave an identifier.
  return "";
}

}  // namespace bv::sys
