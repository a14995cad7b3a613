#pragma once
// A System whose statfs hangs for chosen paths until the test releases it,
// as an unreachable network mount does; other paths answer at once from
// the scripted statistics. Its calls run on thread lanes while it lives.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "sysreadings/statfs/bounded_statfs.hpp"
#include "unit/sysreadings/disks/disk_test_support.hpp"
#include "unit/sysreadings/statfs/thread_lane.hpp"
#include "unit/support/time_scale.hpp"

namespace bv::testsupport {

class HungSystem final : public sys::System {
 public:
  std::set<std::string> hung;
  std::map<std::string, sys::FsStats> answers;
  Result<std::string> commandResult = Error{"not scripted"};
  bool commandHangs = false;  // runCommand too waits for the release

  // Releases the hung calls and waits until every worker has left statfs,
  // so the object can go away.
  ~HungSystem() override {
    release();
    while (sys::statfsCallsUnderWay() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // From now on a statfs of `path` hangs too.
  void hangFromNow(const std::string& path) {
    std::lock_guard lock(mutex_);
    hung.insert(path);
  }

  // The most statfs calls that were inside at once.
  int mostInside() const {
    std::lock_guard lock(mutex_);
    return mostInside_;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
  }

  int callsOf(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(path);
    return found == calls_.end() ? 0 : found->second;
  }

  int commandsStarted() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  Result<sys::UnameInfo> uname() const override { return Error{"not scripted"}; }
  Result<sys::SysInfo> sysinfo() const override { return Error{"not scripted"}; }
  std::uint64_t pageSize() const override { return 4096; }
  std::uint64_t nowSeconds() const override { return 0; }
  Result<sys::FsStats> statfs(const std::string& path) const override {
    std::unique_lock lock(mutex_);
    ++calls_[path];
    mostInside_ = std::max(mostInside_, ++inside_);
    if (hung.count(path) != 0) release_.wait(lock, [this] { return released_; });
    --inside_;
    auto found = answers.find(path);
    if (found == answers.end()) return Error{"no such file or directory"};
    return found->second;
  }
  Result<std::string> runCommand(const std::string&, const std::vector<std::string>&,
                                 const sys::CommandOptions&) const override {
    std::unique_lock lock(mutex_);
    ++commands_;
    if (commandHangs) release_.wait(lock, [this] { return released_; });
    return commandResult;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable release_;
  mutable std::map<std::string, int> calls_;
  mutable int commands_ = 0;
  mutable int inside_ = 0;
  mutable int mostInside_ = 0;
  bool released_ = false;
  ThreadLanes lanes_;
};

}  // namespace bv::testsupport
