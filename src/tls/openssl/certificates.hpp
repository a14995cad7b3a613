#pragma once
// The pair in service, and its renewal: the files are looked at once a
// second, and a change that has settled for a look is loaded for the
// connections that come after it; connections already open keep the pair
// they began with. A change that does not load leaves the last good pair in
// service. Either way one line says so. Files replaced by rename (as
// renewal tools do) are seen, since the paths are looked up afresh.
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/conf.hpp"
#include "common/result.hpp"
#include "tls/openssl/pair.hpp"

namespace bv::tls {

class Certificates {
 public:
  static constexpr std::chrono::seconds kLookInterval{1};

  // Loads the pair; the error is the line for the operator (see loadPair).
  static Result<std::unique_ptr<Certificates>> open(const TLSConf& files);
  ~Certificates();  // stops watching
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  // The context for a new connection; the connection keeps it alive.
  std::shared_ptr<Context> current() const;
  // Starts watching the files, on a thread of its own.
  void watch();

  struct FileState;  // what a look at the files saw

 private:
  Certificates(TLSConf files, std::shared_ptr<Context> context);
  void lookAfterFiles();
  void reload();

  const TLSConf files_;
  mutable std::mutex mutex_;
  std::shared_ptr<Context> context_;  // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  std::condition_variable wake_;
  std::thread watcher_;
};

}  // namespace bv::tls
