/*
 * Checks how a request line becomes a routing decision: a match with the index of its route, a
 * redirect with location and HTML body, or not found. The helpers behind it, which clean paths,
 * decode percent escapes and parse queries, are tested on their own below. Most tests go through
 * decide, which supplies the shared route table and an empty prefix unless told otherwise.
 */
#include "api/routing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace bv::api {
namespace {

// A match is reported as a position in this array, so the order of the entries is part of what the
// first test compares.
constexpr std::array<std::string_view, 5> kRoutes = {"/stat", "/iperf3", "/iperf3ws", "/mtr",
                                                     "/walled"};

// A request as the router sees it; no query means the target had no "?".
RouteDecision decide(std::string_view method, std::string_view path,
                     std::optional<std::string_view> query = std::nullopt,
                     std::string_view prefix = "") {
  // The text of the query and its presence are passed separately, because "/stat/?" must redirect
  // to "/stat?" and "/stat/" to "/stat", though the query is empty in both.
  return decideRoute(method, path, query.value_or(""), query.has_value(), prefix, kRoutes);
}

TEST(DecideRoute, MatchesGetByExactPath) {
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    RouteDecision decision = decide("GET", kRoutes[i], "key=k");
    ASSERT_TRUE(std::holds_alternative<RouteMatch>(decision)) << kRoutes[i];
    EXPECT_EQ(std::get<RouteMatch>(decision).index, i);
  }
}

// Paths are compared as they come, without cleaning or folding case: "//stat" and "/./stat" miss.
// Only GET is redirected, so "POST /stat/" is not found, and only one slash is forgiven, so
// "/stat//" is not found either.
TEST(DecideRoute, EverythingElseIsNotFound) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"POST", "/stat"},  {"HEAD", "/stat"},    {"OPTIONS", "/stat"}, {"get", "/stat"},
      {"POST", "/stat/"}, {"GET", "/STAT"},     {"GET", "/"},         {"GET", ""},
      {"GET", "/stat//"}, {"GET", "//stat"},    {"GET", "/./stat"},   {"GET", "/stats"},
      {"GET", "/none/"},  {"GET", "/STAT/"},
  };
  for (const auto& [method, path] : cases) {
    EXPECT_TRUE(std::holds_alternative<NotFound>(decide(method, path))) << method << " " << path;
  }
}

struct RedirectCase {
  std::string_view path;
  std::optional<std::string_view> query;
  std::string_view prefix;
  std::string location;
};

// The prefix is cleaned before the route is appended: in "//api//v1/../x/." the ".." removes v1
// and the "." vanishes, leaving "/api/x" and so "/api/x/stat". A prefix that cleans to "/" or "."
// adds nothing. The query is carried over undecoded.
TEST(DecideRoute, RedirectsAcrossOneTrailingSlash) {
  const RedirectCase cases[] = {
      {"/stat/", std::nullopt, "", "/stat"},
      {"/iperf3ws/", std::nullopt, "", "/iperf3ws"},
      {"/stat/", "a=1", "", "/stat?a=1"},
      {"/stat/", "key=%41+b&c", "", "/stat?key=%41+b&c"},
      {"/stat/", "", "", "/stat?"},
      {"/stat/", std::nullopt, "/api", "/api/stat"},
      {"/stat/", std::nullopt, "/api/", "/api/stat"},
      {"/stat/", std::nullopt, "//api//v1/../x/.", "/api/x/stat"},
      {"/stat/", std::nullopt, "/", "/stat"},
      {"/stat/", std::nullopt, "/..", "/stat"},
      {"/stat/", std::nullopt, ".", "/stat"},
      {"/stat/", std::nullopt, "a/..", "/stat"},
      {"/mtr/", "x=1", "/p", "/p/mtr?x=1"},
  };
  for (const auto& c : cases) {
    RouteDecision decision = decide("GET", c.path, c.query, c.prefix);
    ASSERT_TRUE(std::holds_alternative<Redirect>(decision)) << c.path;
    EXPECT_EQ(std::get<Redirect>(decision).location, c.location) << c.prefix;
  }
}

// The same rule in the other direction. It calls decideRoute itself because decide is tied to
// kRoutes, where no route ends in a slash.
TEST(DecideRoute, AddsTheSlashWhenTheRouteHasOne) {
  constexpr std::array<std::string_view, 1> routes = {"/dir/"};
  RouteDecision decision = decideRoute("GET", "/dir", "", false, "", routes);
  ASSERT_TRUE(std::holds_alternative<Redirect>(decision));
  EXPECT_EQ(std::get<Redirect>(decision).location, "/dir/");
}

// Escaping belongs to the body alone: the location keeps its quotes, ampersands and angle brackets
// as the client sent them.
TEST(DecideRoute, RedirectBodyCarriesTheHtmlEscapedLocation) {
  RouteDecision plain = decide("GET", "/stat/", "a=1");
  EXPECT_EQ(std::get<Redirect>(plain).htmlBody,
            "<a href=\"/stat?a=1\">Moved Permanently</a>.\n\n");

  RouteDecision quoted = decide("GET", "/stat/", "a=1&b=\"x\"&c='<y>'");
  const auto& redirect = std::get<Redirect>(quoted);
  EXPECT_EQ(redirect.location, "/stat?a=1&b=\"x\"&c='<y>'");
  EXPECT_EQ(redirect.htmlBody,
            "<a href=\"/stat?a=1&amp;b=&#34;x&#34;&amp;c=&#39;&lt;y&gt;&#39;\">"
            "Moved Permanently</a>.\n\n");
}

// Each byte is escaped by itself, so the two bytes of one character become "%C3%A9", in the prefix
// as well as in the query.
TEST(DecideRoute, NonAsciiBytesInTheLocationAreHexEscaped) {
  RouteDecision decision = decide("GET", "/stat/", "n=\xC3\xA9", "/caf\xC3\xA9");
  const auto& redirect = std::get<Redirect>(decision);
  EXPECT_EQ(redirect.location, "/caf%C3%A9/stat?n=%C3%A9");
  EXPECT_EQ(redirect.htmlBody, "<a href=\"/caf%C3%A9/stat?n=%C3%A9\">Moved Permanently</a>.\n\n");
}

// A rooted path can't climb above "/", so "/../a" is "/a", whereas a relative one keeps what it
// can't resolve: in "a/../.." the first ".." cancels a and the second stays. An empty result is
// written ".".
TEST(CleanPath, WorksLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {".", "."},         {"/", "/"},         {"//", "/"},
      {"/a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/../a", "/a"},
      {"a/..", "."},      {"a/../..", ".."},  {"../a/..", ".."},  {"../../b", "../../b"},
      {"a/b/", "a/b"},    {"/a/b/..", "/a"},  {"/..", "/"},       {"./a", "a"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(cleanPath(input), expected) << input;
}

// One bad escape rejects the whole path. A plus sign stays as it is, unlike in a query, and the
// expected value for "%00" needs its explicit length because a plain literal would end at the null
// byte.
TEST(PercentDecodePath, DecodesEscapesAndRejectsMalformedOnes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/stat", "/stat"},
      {"/st%61t", "/stat"},
      {"/a%2Fb%2fc", "/a/b/c"},
      {"/a+b", "/a+b"},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/%00", std::string("/\0", 2)},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
      {"/a%", std::nullopt},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(percentDecodePath(raw), expected) << raw;
}

struct QueryCase {
  std::string rawQuery;
  std::string key;
  std::string value;
};

// The first usable pair wins, even with an empty value. A pair holding a semicolon or a bad escape
// is dropped whole and the search goes on: "key=%zz&key=ok" gives "ok". Plus signs become blanks
// before escapes are decoded, so "a%2Bb" keeps its plus. A missing key reads as empty, just like
// "key=".
TEST(QueryValues, ParsesByTheRules) {
  const QueryCase cases[] = {
      {"key=abc", "key", "abc"},
      {"key=first&key=second", "key", "first"},
      {"a=1&key=x", "key", "x"},
      {"key=a+b", "key", "a b"},
      {"key=a%2Bb", "key", "a+b"},
      {"key=%E5%AF%86", "key", "\xE5\xAF\x86"},
      {"key=a=b", "key", "a=b"},
      {"k%65y=v", "key", "v"},
      {"my+key=v", "my key", "v"},
      {"key", "key", ""},
      {"key=", "key", ""},
      {"other=1", "key", ""},
      {"", "key", ""},
      {"key=a;b&key=c", "key", "c"},
      {"x=1;key=a&key=b", "key", "b"},
      {"key=%zz&key=ok", "key", "ok"},
      {"key=%4&key=ok", "key", "ok"},
      {"k%=1&key=ok", "key", "ok"},
      {"&&key=v&", "key", "v"},
      {"key=&key=later", "key", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryValues::parse(c.rawQuery).get(c.key), c.value) << c.rawQuery;
  }
}

}  // namespace
}  // namespace bv::api
