/*
 * Answers status, metrics and route-trace requests by checking the access key, gathering the data
 * and filling the context's response. checkKey guards a longer chain and passes control on through
 * Context::next, while statWithKeyCheck and metricsWithKeyCheck call their handler directly. JSON
 * answers, refusals included, go through resp, which marks the response written; Metrics fills the
 * response itself because its body is not JSON. Exceptions are not caught here and travel up to
 * the recovery stage that heads each chain.
 */
#include "api/handlers.hpp"

#include <algorithm>
#include <limits>

#include "common/output.hpp"
#include "json/writer.hpp"
#include "metrics/get_metrics.hpp"
#include "nettest/route/route_run.hpp"
#include "prom/text_writer.hpp"
#include "stat/get_stat.hpp"

namespace bv::api {
namespace {

constexpr int kOk = 200;
constexpr int kFailed = 500;

// Equal length and bytes, without an early exit on the first difference.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // A differing bit, once set, stays set, so only equal texts end at zero: "ab" against "ac"
    // leaves 0x62 ^ 0x63 = 1.
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// Logs the masked keys and decides; shared by both forms of the check.
bool keyIsRight(Context& context, std::string_view headerLabel) {
  std::string queryKey = context.query("key");
  std::string_view headerKey = context.header("key");
  const std::string& configured = context.services().conf.Key;
  std::string line;
  line.append(headerLabel).append(": [").append(maskKey(headerKey));
  line.append("], 查询密钥: [").append(maskKey(queryKey));
  line.append("], 配置密钥: [").append(maskKey(configured)).append("]");
  // Written before the decision, so an accepted request leaves a line too, unlike in
  // metricsKeyIsRight.
  diagnosticLine(line);
  return keyMatches(headerKey, queryKey, configured);
}

// Scrapes come every few seconds: only a refused one writes its line, so
// the log keeps the failures without a line per scrape. Bearer counts only
// when sent, or an empty configured key would let any header key through.
bool metricsKeyIsRight(Context& context) {
  std::string queryKey = context.query("key");
  std::string_view headerKey = context.header("key");
  std::optional<std::string_view> bearer = bearerToken(context.header("Authorization"));
  const std::string& configured = context.services().conf.Key;
  bool bearerRight = bearer && constantTimeEquals(*bearer, configured);
  if (keyMatches(headerKey, queryKey, configured) || bearerRight) return true;
  std::string line;
  line.append("请求密钥: [").append(maskKey(headerKey));
  line.append("], 查询密钥: [").append(maskKey(queryKey));
  line.append("], Bearer密钥: [").append(maskKey(bearer.value_or("")));
  line.append("], 配置密钥: [").append(maskKey(configured)).append("]");
  diagnosticLine(line);
  return false;
}

void refuse(Context& context) { resp(context, kFailed, false, "Api key Incorrect"); }

int statusFor(nettest::Why why) {
  switch (why) {
    case nettest::Why::BadRequest: return 400;
    case nettest::Why::NotAllowed: return 403;
    case nettest::Why::Busy: return 429;
    case nettest::Why::AgentFailed: return 500;
    case nettest::Why::ClientGone: return 400;  // never read by anyone
    case nettest::Why::Unreachable: return 422;
    case nettest::Why::TargetBusy: return 409;
    case nettest::Why::TargetFailed: return 502;
  }
  // Reached only by a value outside the cases above. With no default case, a compiler that checks
  // enum switches can point out a new reason that has no status yet.
  return kFailed;
}

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void answerTest(Context& context, nettest::Checked<json::Value> outcome) {
  if (auto* refusal = std::get_if<nettest::Refusal>(&outcome)) {
    resp(context, statusFor(refusal->why), false, std::move(refusal->message));
    return;
  }
  resp(context, kOk, true, std::move(std::get<json::Value>(outcome)));
}

void resp(Context& context, int status, bool success, json::Value data) {
  json::Object envelope;
  envelope["data"] = std::move(data);
  envelope["success"] = success;
  Response& response = context.response();
  response.status = status;
  // A content type set by an earlier stage wins; setHeader would replace it.
  if (!response.hasHeader("Content-Type")) {
    response.setHeader("Content-Type", "application/json; charset=utf-8");
  }
  // Moved, not converted: a conversion would copy the whole document. May
  // throw for the recovery stage.
  std::string body = json::write(json::Value(std::move(envelope)));
  // Reached only when the writer has not thrown. Status and Content-Type are set by then; after a
  // throw, recovery replaces the status with 500 and keeps the header.
  response.body = std::move(body);
  response.written = true;
}

bool keyMatches(std::string_view headerKey, std::string_view queryKey,
                std::string_view configuredKey) {
  // Both comparisons finish before the "or": joined in one expression, a right header key would
  // skip the second and change the time taken.
  bool headerRight = constantTimeEquals(headerKey, configuredKey);
  bool queryRight = constantTimeEquals(queryKey, configuredKey);
  return headerRight || queryRight;
}

boost::asio::awaitable<void> checkKey(Context& context) {
  if (!keyIsRight(context, "请求密钥")) {
    refuse(context);
    // Returning alone would not stop the chain: the loop in Context::next would go on to the
    // handler behind this one.
    context.abort();
    co_return;
  }
  co_await context.next();
}

boost::asio::awaitable<void> statWithKeyCheck(Context& context) {
  if (!keyIsRight(context, "请求头密钥")) {
    refuse(context);
    // No abort needed as in checkKey: the route table puts this handler last in its chain.
    co_return;
  }
  co_await Stat(context);
}

boost::asio::awaitable<void> metricsWithKeyCheck(Context& context) {
  if (!metricsKeyIsRight(context)) {
    refuse(context);
    co_return;
  }
  co_await Metrics(context);
}

boost::asio::awaitable<void> Metrics(Context& context) {
  const Services& services = context.services();
  std::string text = co_await metrics::GetMetrics(services.blocking, services.metricsExcluded);
  Response& response = context.response();
  response.status = kOk;
  response.setHeader("Content-Type", std::string(prom::kContentType));
  response.body = std::move(text);
  response.compressible = true;
  response.written = true;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  // The size test comes first because the last condition reads the byte just after the scheme;
  // "Bearer" alone, six bytes, ends here.
  if (authorization.size() <= kScheme.size() ||
      !equalsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view token = authorization.substr(kScheme.size());
  // Skips all leading spaces, so "Bearer   abc" gives "abc". With nothing but spaces the search
  // returns npos, which min turns into the full length, and the token is empty rather than
  // nullopt. The token is a view into the caller's header text and lasts no longer than that.
  token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
  return token;
}

boost::asio::awaitable<void> Stat(Context& context) {
  Result<json::Value> document = co_await stat::GetStat(context.services().blocking);
  if (!document) {
    resp(context, kFailed, false, "获取系统状态失败: " + document.error().message);
    co_return;
  }
  resp(context, kOk, true, std::move(document).value());
}

boost::asio::awaitable<void> MTR(Context& context) {
  std::string countText = context.query("count");
  // An absent and an empty count look the same here, and both become 5; a malformed one such as
  // "abc" becomes 0 in readDecimalInt32.
  if (countText.empty()) countText = "5";
  const std::int32_t count = readDecimalInt32(countText);
  const NetworkTestsConf& tests = context.services().conf.NetworkTests;
  // With the test switched off the answer is still a 200 with success true, echoing count and host
  // beside the message.
  if (!tests.Mtr) {
    json::Object data;
    data["count"] = count;
    data["host"] = context.query("host");
    data["message"] = "MTR功能暂时禁用，等待依赖问题解决";
    resp(context, kOk, true, std::move(data));
    co_return;
  }
  nettest::Checked<json::Value> traced = co_await nettest::RunRouteTest(
      context.services().netTests, tests, context.query("host"), count,
      [&context] { return context.clientGone(); });
  answerTest(context, std::move(traced));
}

std::int32_t readDecimalInt32(std::string_view text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The sign is gone by now, so "+", "-5x", "--5" and the empty text all read as 0.
  if (!isDigits(digits)) return 0;
  // Accumulate with saturation: only texts of ten or more bytes can leave the range.
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Stopping here keeps value far below the 64-bit limit however long the text is. "99999999999"
    // stops after ten digits at 9999999999 and is clamped below to 2147483647, or to -2147483648
    // with a minus sign.
    if (value > kMax + 1) break;
  }
  // Negated while still 64 bits wide: 2147483648 does not fit in 32 bits, yet "-2147483648" is in
  // range and must come out unchanged.
  if (negative) value = -value;
  if (value > kMax) return static_cast<std::int32_t>(kMax);
  if (value < kMin) return static_cast<std::int32_t>(kMin);
  return static_cast<std::int32_t>(value);
}

}  // namespace bv::api
