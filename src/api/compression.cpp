#include "api/compression.hpp"

#include <zlib.h>

#include <climits>

namespace bv::api {
namespace {

// What a scrape answer gains from more effort is small: the text repeats
// itself within a few hundred bytes. Level 1 and an 8 KiB window keep zlib's
// state at 64 KiB and its time per answer low.
constexpr int kLevel = 1;
constexpr int kWindowBits = 13 + 16;  // +16: a gzip header and trailer
constexpr int kMemLevel = 6;

// No quality stated, and the quality values as thousandths.
constexpr int kNotListed = -1;
constexpr int kFull = 1000;

std::string_view trimOws(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// RFC 9110 qvalue: "0" [ "." 0*3DIGIT ] / "1" [ "." 0*3("0") ].
std::optional<int> parseQvalue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int thousandths = text[0] == '1' ? kFull : 0;
  if (text.size() == 1) return thousandths;
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9' || (thousandths == kFull && c != '0')) return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  return thousandths;
}

// The quality of one element ("gzip;q=0.5"), or nullopt when its weight is
// malformed. Parameters other than q are ignored.
std::optional<int> qualityOf(std::string_view parameters) {
  int quality = kFull;
  while (!parameters.empty()) {
    const size_t semicolon = parameters.find(';', 1);
    std::string_view parameter = trimOws(parameters.substr(1, semicolon - 1));
    parameters = semicolon == std::string_view::npos ? "" : parameters.substr(semicolon);
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
        parameter[1] != '=') {
      continue;
    }
    std::optional<int> q = parseQvalue(parameter.substr(2));
    if (!q) return std::nullopt;
    quality = *q;
  }
  return quality;
}

struct Qualities {
  int gzip = kNotListed, identity = kNotListed, any = kNotListed;
};

void note(int& slot, int quality) {
  if (slot == kNotListed) slot = quality;  // the first listing counts
}

Qualities qualitiesIn(std::string_view field) {
  Qualities found;
  while (!field.empty()) {
    const size_t comma = field.find(',');
    std::string_view element = field.substr(0, comma);
    field = comma == std::string_view::npos ? "" : field.substr(comma + 1);
    const size_t semicolon = element.find(';');
    const std::string_view coding = trimOws(element.substr(0, semicolon));
    if (coding.empty()) continue;
    std::optional<int> quality =
        semicolon == std::string_view::npos ? kFull : qualityOf(element.substr(semicolon));
    if (!quality) continue;
    if (equalsIgnoreCase(coding, "gzip") || equalsIgnoreCase(coding, "x-gzip")) {
      note(found.gzip, *quality);
    } else if (equalsIgnoreCase(coding, "identity")) {
      note(found.identity, *quality);
    } else if (coding == "*") {
      note(found.any, *quality);
    }
  }
  return found;
}

std::string acceptEncodingOf(const Request& request) {
  std::string joined;
  for (const auto& [name, value] : request.headers) {
    if (!equalsIgnoreCase(name, "Accept-Encoding")) continue;
    if (!joined.empty()) joined.push_back(',');
    joined.append(value);
  }
  return joined;
}

}  // namespace

bool prefersGzip(std::string_view acceptEncoding) {
  const Qualities q = qualitiesIn(acceptEncoding);
  const int gzip = q.gzip != kNotListed ? q.gzip : q.any;
  // Unrated, the uncompressed form is acceptable but not preferred.
  const int identity = q.identity != kNotListed ? q.identity : q.any;
  return gzip > 0 && gzip >= identity;
}

std::optional<std::string> gzipText(std::string_view text) {
  if (text.size() > UINT_MAX) return std::nullopt;
  z_stream stream{};
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::nullopt;
  }
  const uLong bound = deflateBound(&stream, static_cast<uLong>(text.size()));
  if (bound > UINT_MAX) {
    deflateEnd(&stream);
    return std::nullopt;
  }
  std::string out(bound, '\0');
  // zlib's interface is not const-correct; it only reads the input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

void compressFor(const Request& request, Response& response) {
  if (!response.compressible) return;
  response.setHeader("Vary", "Accept-Encoding");
  if (!prefersGzip(acceptEncodingOf(request))) return;
  std::optional<std::string> compressed = gzipText(response.body);
  if (!compressed) return;  // the answer goes out as it is
  response.body = std::move(*compressed);
  response.setHeader("Content-Encoding", "gzip");
}

}  // namespace bv::api
