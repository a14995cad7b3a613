#pragma once
// What the network tests share across requests: the bounded name lookups
// and how many tests of each kind may run at once. One for the agent,
// outliving every request.

#include "nettest/resolver.hpp"
#include "nettest/slots.hpp"

namespace bv::nettest {

struct Shared {
  explicit Shared(boost::asio::thread_pool& blocking) : resolver(blocking) {}

  Resolver resolver;
  // Route traces are light (a few packets a second each); a few at once.
  Slots routeTests{4};
  // A throughput test would measure the one beside it: one at a time.
  Slots throughputTests{1};
};

}  // namespace bv::nettest
