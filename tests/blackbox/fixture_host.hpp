#pragma once
// A small fake host: process, system, configuration and device roots with
// just enough files for a full status document.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent.hpp"

namespace blackbox {

class FixtureHost {
 public:
  FixtureHost();
  ~FixtureHost();
  // Keeps the CPU counters moving (every 20 ms), as a live host's do, so the
  // busy fractions over a window are finite.
  void startTicking();
  const TempTree& tree() const { return tree_; }
  // HOST_PROC and friends pointing into the tree.
  std::vector<std::string> env() const;

 private:
  TempTree tree_;
  std::atomic<bool> ticking_{false};
  std::thread ticker_;
};

}  // namespace blackbox
