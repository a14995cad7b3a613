#pragma once
// A throw-away process root for reader tests: a temporary directory that
// HOST_PROC points at while the object lives.

#include <string>

#include "unit/support/temp_tree.hpp"

namespace bv::sys::testing {

class ProcRoot {
 public:
  void write(const std::string& relative, const std::string& text) const {
    tree_.write(relative, text);
  }
  const std::string& dir() const { return tree_.root(); }

 private:
  testsupport::TempTree tree_;
  testsupport::ScopedEnv env_{"HOST_PROC", tree_.root()};
};

}  // namespace bv::sys::testing
