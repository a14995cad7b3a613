#include "api/router.hpp"

#include <array>
#include <exception>
#include <span>

#include "api/handlers.hpp"
#include "api/throughput.hpp"
#include "common/output.hpp"
#include "json/writer.hpp"

namespace bv::api {
namespace {

using boost::asio::awaitable;

// "/metrics" last: without `metrics: true` the table ends before it, and
// the path is as unknown as any other.
constexpr std::array<std::string_view, 6> kPaths = {"/stat", "/iperf3", "/iperf3ws", "/mtr",
                                                     "/walled", "/metrics"};

std::span<const std::string_view> routesFor(const CONF& conf) {
  return std::span(kPaths).first(conf.Metrics ? kPaths.size() : kPaths.size() - 1);
}

awaitable<void> recovery(Context& context);

const std::vector<NamedHandler>& chainFor(size_t route) {
  static const std::array<std::vector<NamedHandler>, 6> chains = {{
      {{"recovery", recovery}, {"statWithKeyCheck", statWithKeyCheck}},
      {{"recovery", recovery}, {"checkKey", checkKey}, {"Iperf3", Iperf3}},
      {{"recovery", recovery}, {"checkKey", checkKey}, {"Iperf3Ws", Iperf3Ws}},
      {{"recovery", recovery}, {"checkKey", checkKey}, {"MTR", MTR}},
      {{"recovery", recovery}, {"checkKey", checkKey}, {"Stat", Stat}},
      {{"recovery", recovery}, {"metricsWithKeyCheck", metricsWithKeyCheck}},
  }};
  return chains[route];
}

const std::vector<NamedHandler>& notFoundChain() {
  static const std::vector<NamedHandler> chain = {{"recovery", recovery}};
  return chain;
}

std::string redEntry(std::string_view body) {
  std::string entry = "\n\n\x1b[31m";
  entry.append(localTimestamp()).append(" ").append(cutForLog(body, kLogEntryLimit));
  entry.append("\x1b[0m\n");
  return entry;
}

void logRecovered(const Context& context, std::string_view failure) {
  std::string stamp = localTimestamp();  // "YYYY/MM/DD HH:MM:SS"
  std::string body = "[Recovery] ";
  body.append(stamp.substr(0, 10)).append(" - ").append(stamp.substr(11));
  body.append(" panic recovered:\n").append(failure).append("\n");
  body.append("at ").append(context.request().method).append(" ").append(context.request().path);
  body.append(": ").append(context.callChain()).append("\n");
  writeStderr(redEntry(body));
}

// First in every chain: a failure escaping a later handler becomes a 500
// with an empty body; the headers set so far stay.
awaitable<void> recovery(Context& context) {
  std::string failure;
  try {
    co_await context.next();
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  logRecovered(context, failure);
  Response& response = context.response();
  response.status = 500;
  response.body.clear();
  response.written = true;
  context.abort();
}

// One piece of a raw query, between "&" or ";" separators, with its value
// masked when its name reads "key". Pieces the query rules skip (a ";" or a
// malformed escape) are masked too: what the client sent is a secret still.
std::string maskQueryPiece(std::string_view piece) {
  const size_t equals = piece.find('=');
  if (equals == std::string_view::npos || equals + 1 == piece.size()) return std::string(piece);
  auto name = percentDecodePath(piece.substr(0, equals));
  if (!name || *name != "key") return std::string(piece);
  return std::string(piece.substr(0, equals)) + "=***";
}

// The raw query with every value of the access key shown masked.
std::string maskQueryKeys(std::string_view rawQuery) {
  std::string masked;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(rawQuery.find_first_of("&;", start), rawQuery.size());
    masked.append(maskQueryPiece(rawQuery.substr(start, end - start)));
    if (end == rawQuery.size()) return masked;
    masked.push_back(rawQuery[end]);
    start = end + 1;
  }
}

Response notFound() {
  Response response;
  response.status = 404;
  response.setHeader("Content-Type", "text/plain");
  response.body = "404 page not found";
  response.written = true;
  return response;
}

Response redirect(const Redirect& target) {
  Response response;
  response.status = 301;
  response.setHeader("Location", target.location);
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.body = target.htmlBody;
  response.written = true;
  return response;
}

awaitable<Response> runChain(const Request& request, const Services& services,
                             const std::vector<NamedHandler>& chain) {
  Context context(request, services, chain);
  co_await context.next();
  co_return std::move(context.response());
}

}  // namespace

awaitable<Response> dispatch(const Request& request, const Services& services) {
  RouteDecision decision =
      decideRoute(request.method, request.path, request.rawQuery, request.hasQuery,
                  request.header("X-Forwarded-Prefix"), routesFor(services.conf));
  if (const auto* match = std::get_if<RouteMatch>(&decision)) {
    co_return co_await runChain(request, services, chainFor(match->index));
  }
  if (const auto* target = std::get_if<Redirect>(&decision)) co_return redirect(*target);
  // Only the recovery stage runs; nothing is written, so the answer is 404.
  Response response = co_await runChain(request, services, notFoundChain());
  co_return response.written ? response : notFound();
}

std::string maskedRequestHead(const Request& request) {
  std::string target = request.target.substr(0, request.target.find('?'));
  if (request.hasQuery) target.append("?").append(maskQueryKeys(request.rawQuery));
  std::string head = request.method + " " + target + " " + request.version;
  for (const auto& [name, value] : request.headers) {
    std::string_view shown = value;
    if (equalsIgnoreCase(name, "Authorization")) shown = "*";
    if (equalsIgnoreCase(name, "key")) shown = maskKey(value);
    head.append("\r\n").append(name).append(": ").append(shown);
  }
  return head;
}

std::string cutForLog(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t keep = limit;
  // Not inside a UTF-8 sequence: back up over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string cut(text.substr(0, keep));
  cut.append("... [cut: ").append(std::to_string(text.size() - keep)).append(" bytes more]");
  return cut;
}

void logBrokenConnection(const Request& request, std::string_view failure) {
  std::string body(failure);
  body.append("\n").append(maskedRequestHead(request));
  writeStderr(redEntry(body));
}

}  // namespace bv::api
