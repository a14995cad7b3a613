#pragma once
// What the agent and its TLS module compare before anything of C++ crosses
// between them (see port.hpp): the same version, interface (a hash of
// port.hpp's text, given by the build as BRISVANE_TLS_INTERFACE), compiler
// and Boost.

#include <boost/version.hpp>

namespace bv::tls {

#define BRISVANE_STRINGIZE_(x) #x
#define BRISVANE_STRINGIZE(x) BRISVANE_STRINGIZE_(x)
inline constexpr const char* kBuildStamp =
    "brisvane " BRISVANE_STRINGIZE(BRISVANE_VERSION) " interface " BRISVANE_STRINGIZE(
        BRISVANE_TLS_INTERFACE) " compiler " __VERSION__ " boost " BOOST_LIB_VERSION;

}  // namespace bv::tls
