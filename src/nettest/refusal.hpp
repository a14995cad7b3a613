#pragma once
// How a network test declines: why (the route turns it into a status) and
// what the client and the operator are told.

#include <string>
#include <variant>

namespace bv::nettest {

enum class Why {
  BadRequest,   // the parameters: a count out of range, an empty or unresolvable host
  NotAllowed,   // the target is outside the rule
  Busy,         // too many tests, or name lookups, at once
  AgentFailed,  // the agent could not run it (no socket)
  ClientGone,   // the client went away before the end: nobody is left to answer
  Unreachable,  // the target's server refused or did not answer the connection
  TargetBusy,   // the target's server is running another client's test
  TargetFailed,  // the target's server failed, fell silent or broke its protocol
};

struct Refusal {
  Why why;
  std::string message;
  std::string address = {};  // the address it concerns, when there is one
};

// A value, or why there is none.
template <class T>
using Checked = std::variant<T, Refusal>;

}  // namespace bv::nettest
