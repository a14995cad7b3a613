#include "api/api.hpp"
namespace bv::api {
int API(const CONF&) { return 1; }
}  // namespace bv::api
