// The request head as the recovery log shows it: no access key in clear,
// however the client wrote it.

#include <gtest/gtest.h>

#include "api/router.hpp"

namespace bv::api {
namespace {

Request requestFor(std::string target, std::vector<Header> headers = {}) {
  Request request;
  request.method = "GET";
  request.target = std::move(target);
  size_t question = request.target.find('?');
  request.hasQuery = question != std::string::npos;
  if (request.hasQuery) request.rawQuery = request.target.substr(question + 1);
  request.headers = std::move(headers);
  return request;
}

TEST(MaskedRequestHead, QueryKeysAreMaskedWhereverTheyStand) {
  const std::pair<std::string, std::string> cases[] = {
      {"/stat", "/stat"},
      {"/stat?", "/stat?"},
      {"/stat?key=s3cret", "/stat?key=***"},
      {"/stat?a=1&key=s3cret&b=2", "/stat?a=1&key=***&b=2"},
      {"/stat?key=first&key=second", "/stat?key=***&key=***"},
      {"/stat?%6Bey=s3cret", "/stat?%6Bey=***"},
      {"/stat?key=&key", "/stat?key=&key"},
      {"/stat?keys=x&Key=y", "/stat?keys=x&Key=y"},
      // Skipped by the query rules, yet still what the client sent as its key.
      {"/stat?a=1;key=s3cret", "/stat?a=1;key=***"},
      {"/stat?key=s3%zzcret", "/stat?key=***"},
      {"/stat?key=s3cret;", "/stat?key=***;"},
  };
  for (const auto& [target, shown] : cases) {
    EXPECT_EQ(maskedRequestHead(requestFor(target)), "GET " + shown + " HTTP/1.1") << target;
  }
}

TEST(MaskedRequestHead, KeyAndAuthorizationHeadersAreMasked) {
  Request request = requestFor("/mtr?count=1", {{"Host", "x"},
                                                {"KEY", "s3cret"},
                                                {"key", ""},
                                                {"Authorization", "Bearer s3cret"},
                                                {"X-Key", "visible"}});
  EXPECT_EQ(maskedRequestHead(request),
            "GET /mtr?count=1 HTTP/1.1\r\nHost: x\r\nKEY: ***\r\nkey: \r\n"
            "Authorization: *\r\nX-Key: visible");
}

TEST(CutForLog, LongTextsAreCutAtACharacterAndMarked) {
  const std::string chinese = "使用";  // 3 bytes each
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {std::string(10, 'a'), std::string(10, 'a')},
      {std::string(11, 'a'), std::string(10, 'a') + "... [cut: 1 bytes more]"},
      {"abcd" + chinese + chinese, "abcd" + chinese + "... [cut: 6 bytes more]"},
      // The limit falls inside the second character: it goes whole.
      {"abcde" + chinese + chinese, "abcde使... [cut: 9 bytes more]"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(cutForLog(text, 10), shown) << text;
  // A megabyte-long head: 5 + 1048576 + 9 bytes, of which the first 4096 are kept.
  const std::string head = "GET /" + std::string(1024 * 1024, 'x') + " HTTP/1.1";
  EXPECT_EQ(cutForLog(head, kLogEntryLimit),
            "GET /" + std::string(kLogEntryLimit - 5, 'x') + "... [cut: 1044494 bytes more]");
}

}  // namespace
}  // namespace bv::api
