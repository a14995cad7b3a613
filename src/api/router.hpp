#pragma once
// The route table and dispatch: the recovery stage first in every chain,
// the trailing-slash redirect, and the plain-text 404.

#include <boost/asio/awaitable.hpp>

#include "api/context.hpp"

namespace bv::api {

// Answers one request. Never throws for a handler's failure: the recovery
// stage turns it into a 500 with an empty body and a log entry.
// The request must stay alive until the answer is complete.
boost::asio::awaitable<Response> dispatch(const Request& request, const Services& services);

// The recovery log entry for a connection that broke while answering.
void logBrokenConnection(const Request& request, std::string_view failure);

// The request head as the recovery log shows it: access keys masked,
// Authorization as "*".
std::string maskedRequestHead(const Request& request);

// What a recovery log entry shows of its text: the first `limit` bytes (not
// splitting a UTF-8 character), then "... [cut: N bytes more]". A request
// head may be a megabyte long, and every entry passes the output queue.
inline constexpr size_t kLogEntryLimit = 4096;
std::string cutForLog(std::string_view text, size_t limit);

}  // namespace bv::api
