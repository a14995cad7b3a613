#pragma once
// Pure request routing: path decoding, route choice with the trailing-slash
// redirect, and query values. No I/O and no HTTP library types, so the rules
// can be tested on plain strings; the server wires them to the connection.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace bv::api {

// The path part of a request target with its %XX escapes decoded ("+" stays
// "+"). nullopt when an escape is malformed; the server answers 400 then.
std::optional<std::string> percentDecodePath(std::string_view rawPath);

// Lexical path clean-up: repeated slashes collapsed, "." dropped, ".."
// resolved, no trailing slash. A rooted path stays rooted ("/.." is "/"), a
// relative one stays relative, and one that cleans to nothing is ".".
std::string cleanPath(std::string_view path);

struct RouteMatch {
  std::size_t index;  // into the route list given to decideRoute
};
struct Redirect {
  std::string location;  // value of the Location header
  std::string htmlBody;  // the 301 answer's body
};
struct NotFound {};
using RouteDecision = std::variant<RouteMatch, Redirect, NotFound>;

// Chooses what answers a request. Only GET matches, by exact, case-sensitive
// path. A GET for a path other than "/" that differs from a route by one
// trailing slash is redirected there (behind the cleaned forwarded prefix,
// when that is not "."), keeping the raw query when the target had a "?".
RouteDecision decideRoute(std::string_view method, std::string_view decodedPath,
                          std::string_view rawQuery, bool hasQuery,
                          std::string_view forwardedPrefix,
                          std::span<const std::string_view> routes);

// The values of a raw query string. Parts are split at "&" and at their first
// "="; keys and values are %XX-decoded with "+" as a space. A part holding ";"
// or a malformed escape is skipped. The first value of a key counts.
class QueryValues {
 public:
  static QueryValues parse(std::string_view rawQuery);

  // The key's first value; "" when the key is missing.
  std::string get(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace bv::api
