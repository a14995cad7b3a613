#pragma once
// JSON text read back in tests (Boost.JSON, header-only): the agent's
// answers and mtr's reports.

#include <boost/json/value.hpp>
#include <string>

namespace netlab {

// The parsed text; a null value when it is not JSON.
boost::json::value parseJson(const std::string& text);

}  // namespace netlab
