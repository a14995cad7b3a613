#include "tls/openssl/certificates.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <tuple>
#include <vector>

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

}  // namespace

Result<std::unique_ptr<Certificates>> Certificates::open(const TLSConf& files) {
  auto pair = loadPair(files);
  if (!pair.ok()) return pair.error();
  return std::unique_ptr<Certificates>(new Certificates(files, std::move(pair->context)));
}

Certificates::Certificates(TLSConf files, std::shared_ptr<Context> context)
    : files_(std::move(files)), context_(std::move(context)) {}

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
  std::vector<FileState> loaded = statesOf(files_);
  std::vector<FileState> seen = loaded;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kLookInterval, [this] { return stopping_; })) {
    lock.unlock();
    std::vector<FileState> now = statesOf(files_);
    // Loaded once the files have stayed as they are for a whole look, so
    // that a tool still writing them is not caught half way.
    if (now == seen && now != loaded) {
      reload();
      loaded = now;
    }
    seen = std::move(now);
    lock.lock();
  }
}

void Certificates::reload() {
  auto pair = loadPair(files_);
  if (!pair.ok()) {
    diagnosticLine("TLS 证书更新失败, 继续使用原证书: " + pair.error().message);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    context_ = pair->context;
  }
  diagnosticLine("TLS 证书已更新: " + files_.CertFile + ", 序列号 " + pair->serial + ", 有效期至 " +
                 pair->notAfter);
}

}  // namespace bv::tls
