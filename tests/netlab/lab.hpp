#pragma once
// The network lab of netlab.sh from a test: built in the constructor under
// a name of this process's own, torn down in the destructor (also when the
// test fails; a test process killed outright leaves it to the next lab's
// `up`, which removes labs whose process has ended).
//
//   host 192.0.2.2 --- r1 --- r2 --- target 203.0.113.2
//   (2001:db8:1::2)                  (2001:db8:3::2)

#include <chrono>
#include <string>
#include <vector>

namespace netlab {

inline constexpr const char* kTarget4 = "203.0.113.2";
inline constexpr const char* kTarget6 = "2001:db8:3::2";
// The hops from the host to the target, as they answer.
inline const std::vector<std::string> kHops4 = {"192.0.2.1", "198.51.100.2", "203.0.113.2"};
inline const std::vector<std::string> kHops6 = {"2001:db8:1::1", "2001:db8:2::2", "2001:db8:3::2"};

// A program's end: its exit status (-1 when it could not start or was
// killed at its time limit) and what it wrote to standard output and error.
struct Ran {
  int status = -1;
  std::string output;
};

// Runs argv (searched on PATH) to its end, killed after `limit`.
Ran runProgram(const std::vector<std::string>& argv,
               std::chrono::seconds limit = std::chrono::seconds(60));

class Lab {
 public:
  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Whether the lab stands; if not, why (not root, a tool missing, the
  // kernel refused).
  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }

  // "host", "r1", "r2", "target": the node's namespace.
  std::string ns(const std::string& node) const { return name_ + "-" + node; }
  // A program in a node's namespace.
  Ran run(const std::string& node, const std::vector<std::string>& argv,
          std::chrono::seconds limit = std::chrono::seconds(60)) const;

  // netlab.sh's hooks; false (with the output in failure()) if one fails.
  bool loss(const std::string& router, int percent);
  bool silent(const std::string& router);
  bool shape(int mbit);

 private:
  bool script(const std::vector<std::string>& args);

  std::string name_;
  bool ready_ = false;
  std::string failure_;
};

// While it exists, the calling thread is in a namespace of the lab: the
// sockets it opens and the programs it starts are there. Returns the thread
// to the namespace it was in.
class InNamespace {
 public:
  InNamespace(const Lab& lab, const std::string& node);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

}  // namespace netlab
