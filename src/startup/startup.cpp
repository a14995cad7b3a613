#include "startup/startup.hpp"
#include "api/api.hpp"
namespace bv::startup {
int run(int, char**) { return api::API(CONF{}); }
}  // namespace bv::startup
