#pragma once
// Debian's mtr in the lab, for figures to compare the agent's with.

#include <string>
#include <vector>

#include "lab.hpp"

namespace netlab {

// One line of mtr's report.
struct Hub {
  std::string host;  // "???" for a hop that never answered
  double loss = 0;   // percent
  int sent = 0;
};

struct MtrReport {
  bool ok = false;
  std::string output;  // what mtr wrote, for a failure's message
  std::vector<Hub> hubs;
};

// `mtr -n --json -c count -i interval <options> target` in the lab's host.
MtrReport runMtr(const Lab& lab, const std::string& target, int count, double interval,
                 const std::vector<std::string>& options = {});

// The hosts of the hubs, in order.
std::vector<std::string> hostsOf(const std::vector<Hub>& hubs);

}  // namespace netlab
