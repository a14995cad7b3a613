#include "tls/openssl/certificates.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>

#include "common/output.hpp"

namespace bv::tls {

// Enough to tell a replaced or rewritten file: the inode changes on a
// rename, size and times on a rewrite in place.
struct Certificates::FileState {
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileState& other) const {
    auto fields = [](const FileState& s) {
      return std::tie(s.error, s.device, s.inode, s.size, s.modified.tv_sec, s.modified.tv_nsec,
                      s.changed.tv_sec, s.changed.tv_nsec);
    };
    return fields(*this) == fields(other);
  }
};

namespace {

using FileState = Certificates::FileState;

FileState stateOf(const std::string& path) {
  FileState state;
  if (path.empty()) return state;
  struct stat seen {};
  if (::stat(path.c_str(), &seen) != 0) {
    state.error = errno;
    return state;
  }
  state.device = seen.st_dev;
  state.inode = seen.st_ino;
  state.size = seen.st_size;
  state.modified = seen.st_mtim;
  state.changed = seen.st_ctim;
  return state;
}

std::vector<FileState> statesOf(const TLSConf& files) {
  return {stateOf(files.CertFile), stateOf(files.KeyFile), stateOf(files.ClientCaFile)};
}

bool othersMayRead(mode_t mode) { return (mode & (S_IRGRP | S_IROTH)) != 0; }

// Served all the same, as ssh and web servers do: refusing would stop
// hosts that work today. The operator is told.
void warnIfOthersMayRead(const TLSConf& files, mode_t mode) {
  if (!othersMayRead(mode)) return;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  diagnosticLine("TLS 私钥文件 " + files.KeyFile + " 可被组或其他用户读取 (权限 " + octal +
                 "), 应为 0600");
}

// The files whose content differs from the pair in service, e.g.
// "证书 <path>, 序列号 52, 有效期至 <date>; 私钥 <path>"; empty when none does.
std::string changesOf(const TLSConf& files, const FilesRead& before, const LoadedPair& now) {
  std::string changes;
  auto add = [&changes](const std::string& part) {
    changes += (changes.empty() ? "" : "; ") + part;
  };
  if (now.read.cert != before.cert) {
    add("证书 " + files.CertFile + ", 序列号 " + now.serial + ", 有效期至 " + now.notAfter);
  }
  if (now.read.key != before.key) add("私钥 " + files.KeyFile);
  if (now.read.clientCa != before.clientCa) add("客户端 CA " + files.ClientCaFile);
  return changes;
}

// When files that did not load are tried again while they stay as they
// are: after kFirstRetryLooks looks, then twice as many each time, up to
// kMostRetryLooks. Files that change are tried as soon as they settle.
class Retry {
 public:
  void looked() { ++waited_; }
  bool due(const std::vector<FileState>& now) const { return now != failed_ || waited_ >= wait_; }
  // Records a failure; whether it is news (other files, or another reason)
  // rather than the same one again.
  bool failed(const std::vector<FileState>& now, const std::string& reason) {
    const bool again = now == failed_;
    wait_ =
        again ? std::min(wait_ * 2, Certificates::kMostRetryLooks) : Certificates::kFirstRetryLooks;
    waited_ = 0;
    const bool news = !again || reason != reason_;
    failed_ = now;
    reason_ = reason;
    return news;
  }

 private:
  std::vector<FileState> failed_;
  std::string reason_;
  int wait_ = 0;
  int waited_ = 0;
};

}  // namespace

Result<std::unique_ptr<Certificates>> Certificates::open(const TLSConf& files,
                                                         std::chrono::milliseconds look) {
  // Taken before the files are read: a change made while or after they are
  // read then differs from it, and the first look loads it.
  std::vector<FileState> states = statesOf(files);
  auto pair = loadPair(files);
  if (!pair.ok()) return pair.error();
  warnIfOthersMayRead(files, pair->read.keyMode);
  return std::unique_ptr<Certificates>(
      new Certificates(files, std::move(*pair), std::move(states), look));
}

Certificates::Certificates(TLSConf files, LoadedPair pair, std::vector<FileState> states,
                           std::chrono::milliseconds look)
    : files_(std::move(files)),
      look_(look),
      loadedStates_(std::move(states)),
      inService_(std::move(pair.read)),
      context_(std::move(pair.context)) {}

Certificates::~Certificates() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<Context> Certificates::current() const {
  std::lock_guard lock(mutex_);
  return context_;
}

void Certificates::watch() {
  if (!watcher_.joinable()) watcher_ = std::thread([this] { lookAfterFiles(); });
}

void Certificates::lookAfterFiles() {
  std::vector<FileState> seen = loadedStates_;
  Retry retry;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, look_, [this] { return stopping_; })) {
    lock.unlock();
    std::vector<FileState> now = statesOf(files_);
    retry.looked();
    // Loaded once the files have stayed as they are for a whole look, so
    // that a tool still writing them is not caught half way.
    if (now == seen && now != loadedStates_ && retry.due(now)) {
      if (Status loaded = reload(); loaded.ok()) {
        loadedStates_ = now;
        retry = Retry();
      } else if (retry.failed(now, loaded.error().message)) {
        diagnosticLine("TLS 证书更新失败, 继续使用原证书: " + loaded.error().message);
      }
    }
    seen = std::move(now);
    lock.lock();
  }
}

Status Certificates::reload() {
  auto pair = loadPair(files_);
  if (!pair.ok()) return pair.error();
  const std::string changes = changesOf(files_, inService_, *pair);
  if (changes.empty()) {
    // Rewritten as they were, or only their modes changed: the pair in
    // service stays, and only a key newly open to others is worth a line.
    if (!othersMayRead(inService_.keyMode)) warnIfOthersMayRead(files_, pair->read.keyMode);
    inService_.keyMode = pair->read.keyMode;
    return okStatus();
  }
  {
    std::lock_guard lock(mutex_);
    context_ = pair->context;
  }
  inService_ = std::move(pair->read);
  diagnosticLine("TLS 证书已更新: " + changes);
  warnIfOthersMayRead(files_, inService_.keyMode);
  return okStatus();
}

}  // namespace bv::tls
