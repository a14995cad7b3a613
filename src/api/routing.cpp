/*
 * Turns a decoded request path into a route index, a redirect or a not-found result, and splits
 * raw query strings into a key-value map. decideRoute tries the exact path first and only then the
 * path with its trailing slash toggled; a hit there goes to redirectTo, which cleans, appends the
 * query and escapes, in that order. Paths and queries share one percent decoder and differ only in
 * how it treats "+". The only state is the map inside a QueryValues, filled by parse and read by
 * get.
 */
#include "api/routing.hpp"

#include <algorithm>
#include <vector>

namespace bv::api {
namespace {

// Valid digits give 0 to 15, so -1 lets percentDecode tell a bad digit from a real zero.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, and decoded bytes are not looked at again: "%2B" stays "+" even when plusIsSpace is
// set, and "%2541" gives "%41", not "A".
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The count includes the "%" itself, so "%4" at the end leaves 2 and is refused before the
      // reads below could pass the end.
      if (text.size() - i < 3) return std::nullopt;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      decoded += plusIsSpace && c == '+' ? ' ' : c;
    }
  }
  return decoded;
}

bool isRoute(std::string_view path, std::span<const std::string_view> routes) {
  return std::find(routes.begin(), routes.end(), path) != routes.end();
}

// The same path with one trailing slash removed, or added when it has none.
std::string toggledTrailingSlash(std::string_view path) {
  if (path.ends_with('/')) return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + '/';
}

// Cleaned, but a trailing slash survives: "/a//b/" is "/a/b/".
std::string cleanKeepingTrailingSlash(std::string_view path) {
  std::string cleaned = cleanPath(path);
  // The second test keeps the root "/" from becoming "//".
  if (path.ends_with('/') && !cleaned.ends_with('/')) cleaned += '/';
  return cleaned;
}

// Header values may carry raw non-ASCII bytes; a Location must not.
std::string escapeNonAscii(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test below as
    // ASCII.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    }
  }
  return escaped;
}

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&#34;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

Redirect redirectTo(std::string_view decodedPath, std::string_view rawQuery, bool hasQuery,
                    std::string_view forwardedPrefix) {
  std::string newPath = toggledTrailingSlash(decodedPath);
  std::string prefix = cleanPath(forwardedPrefix);
  // An empty prefix cleans to ".", which means there is nothing to prepend. With prefix "/agent/"
  // and path "/status/" this gives "/agent//status", and the cleaning below makes it
  // "/agent/status".
  if (prefix != ".") newPath = prefix + '/' + newPath;
  std::string location = cleanKeepingTrailingSlash(newPath);
  // Added after the cleaning, so slashes and dots inside the query stay as the client sent them.
  if (hasQuery) location.append("?").append(rawQuery);
  location = escapeNonAscii(location);
  std::string body = "<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  return Redirect{std::move(location), std::move(body)};
}

}  // namespace

std::optional<std::string> percentDecodePath(std::string_view rawPath) {
  return percentDecode(rawPath, false);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t leadingParents = 0;  // ".." kept at the front of a relative path
  std::size_t start = 0;
  // After a trailing slash start equals path.size(); substr accepts that and yields an empty
  // element, which is skipped.
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    // "a/../../b" pushes "a", pops it, keeps the second ".." as a leading parent and ends as
    // "../b". In a rooted path a ".." with nothing to pop matches no branch and is dropped.
    if (element != "..") {
      elements.push_back(element);
    } else if (elements.size() > leadingParents) {
      elements.pop_back();
    } else if (!rooted) {
      elements.push_back(element);
      ++leadingParents;
    }
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned.append(elements[i]);
  }
  return cleaned.empty() ? "." : cleaned;
}

RouteDecision decideRoute(std::string_view method, std::string_view decodedPath,
                          std::string_view rawQuery, bool hasQuery,
                          std::string_view forwardedPrefix,
                          std::span<const std::string_view> routes) {
  if (method != "GET") return NotFound{};
  auto found = std::find(routes.begin(), routes.end(), decodedPath);
  if (found != routes.end()) return RouteMatch{static_cast<std::size_t>(found - routes.begin())};
  // "/" is left out because its toggled form would be the empty string.
  if (decodedPath != "/" && isRoute(toggledTrailingSlash(decodedPath), routes)) {
    return redirectTo(decodedPath, rawQuery, hasQuery, forwardedPrefix);
  }
  return NotFound{};
}

QueryValues QueryValues::parse(std::string_view rawQuery) {
  QueryValues query;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view part = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::size_t equals = part.find('=');
    std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view{} : part.substr(equals + 1);
    // Decoding comes after the splitting, so an escaped "%26" or "%3D" ends up inside a key or
    // value instead of dividing it.
    auto key = percentDecode(part.substr(0, equals), true);
    auto value = percentDecode(rawValue, true);
    if (!key || !value) continue;
    // try_emplace leaves an existing entry alone: "a=1&a=2" keeps "1".
    query.values_.try_emplace(std::move(*key), std::move(*value));
  }
  return query;
}

std::string QueryValues::get(std::string_view key) const {
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto found = values_.find(key);
  return found == values_.end() ? std::string() : found->second;
}

}  // namespace bv::api
