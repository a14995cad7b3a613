/*
 * Turns errno values and captured exceptions into text, with pathError putting the operation and
 * path before what errnoText returns.
 */
#include "common/errors.hpp"

#include <cctype>
#include <cstring>

namespace bv {

std::string errnoText(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  std::string text = ::strerror_r(err, buffer, sizeof buffer);
  if (!text.empty()) {
    // Without the cast, a byte above 127 could reach tolower as a negative value, which is
    // undefined.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string message;
  message.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error{std::move(message)};
}

std::optional<std::string> whatOf(std::exception_ptr failure) {
  // Must come first: rethrowing a null exception_ptr is undefined.
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace bv
