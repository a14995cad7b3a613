/*
 * Parses with the error-code overload, so malformed text gives a null value instead of an
 * exception.
 */
#include "json_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>

namespace netlab {

boost::json::value parseJson(const std::string& text) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  return error ? boost::json::value() : value;
}

}  // namespace netlab
