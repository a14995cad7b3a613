#pragma once
// Compressed answers: gzip where the client asks for it (Prometheus does on
// every scrape), and only for answers whose handler allows it.

#include <optional>
#include <string>
#include <string_view>

#include "api/context.hpp"

namespace bv::api {

// Whether an Accept-Encoding field value (several lines joined with ",")
// rates gzip (or x-gzip, or "*") above 0 and not below the uncompressed form
// ("identity", else "*"). Quality values follow RFC 9110: "q=" and 0 to 1
// with up to three decimals; an element with any other weight is ignored,
// and names and "q" compare without regard to case.
bool prefersGzip(std::string_view acceptEncoding);

// The text in the gzip format (RFC 1952); nullopt when zlib fails (memory).
std::optional<std::string> gzipText(std::string_view text);

// For a response marked compressible: "Vary: Accept-Encoding" always, and
// the body gzip-compressed with "Content-Encoding: gzip" when the request
// prefers it. Other responses stay as they are.
void compressFor(const Request& request, Response& response);

}  // namespace bv::api
