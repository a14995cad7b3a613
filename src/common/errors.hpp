#pragma once
// System error texts in the agent's house style: lower case, the way the
// operator sees them in answers ("open /proc/stat: no such file or directory").

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bv {

// The system's description of an errno value, first letter lower-cased.
std::string errnoText(int err);

// "<op> <path>: <errno text>".
Error pathError(std::string_view op, std::string_view path, int err);

// What a caught failure says: the what() of a std::exception; nothing for
// anything else thrown, or for no failure.
std::optional<std::string> whatOf(std::exception_ptr failure);

}  // namespace bv
