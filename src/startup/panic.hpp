#pragma once
// The abnormal end of startup: "panic: " with the error text, further lines
// of the text indented by a tab, then the calls that led there.

#include <initializer_list>
#include <string>
#include <string_view>

namespace bv::startup {

// `calls` innermost first, e.g. {"bv::startup::loadConfig", "bv::startup::run"}.
std::string panicText(std::string_view message, std::initializer_list<std::string_view> calls);

}  // namespace bv::startup
