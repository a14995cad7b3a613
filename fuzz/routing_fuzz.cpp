// Request targets and heads: path decoding, route choice, query values, and
// the masked request head of the recovery log.
//
// Input: method, target, forwarded prefix and header lines, separated by
// line feeds; each header line is split at its first colon.

#include <array>

#include "api/router.hpp"
#include "api/routing.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace bv;

constexpr std::array<std::string_view, 5> kRoutes = {"/stat", "/iperf3", "/iperf3ws", "/mtr",
                                                     "/walled"};

void checkRoute(const api::Request& request, std::string_view prefix) {
  api::RouteDecision decision = api::decideRoute(request.method, request.path, request.rawQuery,
                                                 request.hasQuery, prefix, kRoutes);
  if (const auto* match = std::get_if<api::RouteMatch>(&decision)) {
    fuzz::require(match->index < kRoutes.size() && kRoutes[match->index] == request.path,
                  "a match is the exact route");
  }
  if (const auto* redirect = std::get_if<api::Redirect>(&decision)) {
    for (char c : redirect->location) {
      fuzz::require(static_cast<unsigned char>(c) < 0x80, "a Location is ASCII");
    }
    fuzz::require(redirect->htmlBody.find('<', 1) == redirect->htmlBody.find("</a>"),
                  "the redirect body escapes every '<'");
  }
}

// Every key the masked head still shows reads as masked.
void checkMasking(const api::Request& request) {
  std::string head = api::maskedRequestHead(request) + "\r\n";
  // The request line is "<method> <target> <version>".
  size_t lineEnd = head.find("\r\n");  // no part of the line holds a line feed
  std::string_view target = std::string_view(head).substr(
      request.method.size() + 1, lineEnd - request.method.size() - request.version.size() - 2);
  size_t question = target.find('?');
  if (question != std::string_view::npos) {
    std::string shown = api::QueryValues::parse(target.substr(question + 1)).get("key");
    fuzz::require(shown.empty() || shown == "***", "query keys are masked");
  }
  for (const auto& [name, value] : request.headers) {
    if (!api::equalsIgnoreCase(name, "key") || value.empty() || value == "***") continue;
    fuzz::require(head.find("\r\n" + name + ": " + value + "\r\n") == std::string::npos,
                  "header keys are masked");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines = fuzz::asLines(std::string(fuzz::asText(data, size)) + "\n");
  if (lines.size() < 2) return 0;
  api::Request request;
  request.method = lines[0];
  request.target = lines[1];
  std::string_view target = request.target;
  size_t question = target.find('?');
  request.hasQuery = question != std::string_view::npos;
  if (request.hasQuery) request.rawQuery = std::string(target.substr(question + 1));
  std::string prefix = lines.size() > 2 ? lines[2] : "";
  for (size_t i = 3; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(lines[i].substr(0, colon), lines[i].substr(colon + 1));
  }
  api::cleanPath(target.substr(0, question));
  auto path = api::percentDecodePath(target.substr(0, question));
  if (!path) return 0;
  request.path = std::move(*path);
  checkRoute(request, prefix);
  checkMasking(request);
  return 0;
}
