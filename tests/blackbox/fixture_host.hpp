#pragma once
// A small fake host: process, system, configuration and device roots with
// just enough files for a full status document.

#include <string>
#include <vector>

#include "agent.hpp"

namespace blackbox {

class FixtureHost {
 public:
  FixtureHost();
  const TempTree& tree() const { return tree_; }
  // HOST_PROC and friends pointing into the tree.
  std::vector<std::string> env() const;

 private:
  TempTree tree_;
};

}  // namespace blackbox
