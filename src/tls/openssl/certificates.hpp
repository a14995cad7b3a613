#pragma once
// The pair in service, and its renewal: the files are looked at once a
// second, and a change that has settled for a look is loaded for the
// connections that come after it; connections already open keep the pair
// they began with. One line says what changed (certificate, key, client
// CA); files rewritten with the same content change nothing. A change that
// does not load leaves the last good pair in service, with one line, and
// is tried again at growing intervals while the files stay as they are, so
// that a passing failure (no descriptor or memory to spare) heals on its
// own. Files replaced by rename (as renewal tools do) are seen, since the
// paths are looked up afresh. A key file that group or others may read is
// served, with a line at start and at each renewal. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/conf.hpp"
#include "common/result.hpp"
#include "tls/openssl/pair.hpp"

namespace bv::tls {

class Certificates {
 public:
  static constexpr std::chrono::milliseconds kLookInterval{1000};
  // A failed load is tried again after 2 looks, then 4, 8, ... up to 64.
  static constexpr int kFirstRetryLooks = 2;
  static constexpr int kMostRetryLooks = 64;

  // Loads the pair; the error is the line for the operator (see loadPair).
  // `look`: the interval between looks at the files (tests shorten it).
  static Result<std::unique_ptr<Certificates>> open(const TLSConf& files,
                                                    std::chrono::milliseconds look = kLookInterval);
  ~Certificates();  // stops watching
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  // The context for a new connection; the connection keeps it alive.
  std::shared_ptr<Context> current() const;
  // Starts watching the files, on a thread of its own. A change made since
  // the pair was loaded is seen, however long ago that was.
  void watch();

  struct FileState;  // what a look at the files saw

 private:
  Certificates(TLSConf files, LoadedPair pair, std::vector<FileState> states,
               std::chrono::milliseconds look);
  void lookAfterFiles();
  Status reload();

  const TLSConf files_;
  const std::chrono::milliseconds look_;
  // The watcher's alone once it runs: the files as they were when the pair
  // in service was read, and what was read.
  std::vector<FileState> loadedStates_;
  FilesRead inService_;
  mutable std::mutex mutex_;
  std::shared_ptr<Context> context_;  // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  std::condition_variable wake_;
  std::thread watcher_;
};

}  // namespace bv::tls
