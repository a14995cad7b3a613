/*
 * Compares, finds and replaces headers without regard to case, and drives a request through its
 * handler chain. Context::next and callChain share nextIndex_: the first moves it as handlers
 * start, the second reads it to name those entered.
 */
#include "api/context.hpp"

#include <strings.h>

namespace bv::api {
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool Response::hasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (equalsIgnoreCase(header.first, name)) return true;
  }
  return false;
}

void Response::setHeader(std::string name, std::string value) {
  for (auto& header : headers) {
    if (equalsIgnoreCase(header.first, name)) {
      header.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

Context::Context(const Request& request, const Services& services,
                 const std::vector<NamedHandler>& chain)
    : request_(request),
      services_(services),
      query_(QueryValues::parse(request_.rawQuery)),
      chain_(chain) {}

boost::asio::awaitable<void> Context::next() {
  while (nextIndex_ < chain_.size() && !aborted_) {
    // The index moves before the handler runs, so a handler that calls next() itself starts its
    // successor, not itself again. A handler that returns without calling next() or abort() is
    // still followed by the next one, from this loop.
    const NamedHandler& handler = chain_[nextIndex_++];
    co_await handler.run(*this);
  }
}

std::string Context::callChain() const {
  std::string text;
  for (size_t i = 0; i < nextIndex_ && i < chain_.size(); ++i) {
    if (i > 0) text += " > ";
    text += chain_[i].name;
  }
  return text;
}

}  // namespace bv::api
