// The pair in service and its renewal, on files made by the openssl
// command, with the look at the files shortened and the operator's lines
// read from a pipe.

#include "tls/openssl/certificates.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "common/output.hpp"
#include "unit/common/channels.hpp"
#include "unit/support/test_pki.hpp"

namespace bv::tls {
namespace {

using namespace std::chrono_literals;
using testsupport::Channel;
using testsupport::ChannelKind;
using testsupport::Drainer;
using testsupport::TestPki;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLook{20};
constexpr auto kPatience = 20s;  // for what takes a few looks

long serialInService(const Certificates& certificates) {
  X509* certificate = SSL_CTX_get0_certificate(certificates.current()->native_handle());
  return ASN1_INTEGER_get(X509_get0_serialNumber(certificate));
}

// Serves copies of server1's pair (and of the client CA when asked), which
// the tests replace by rename, as renewal tools do. The operator's lines go
// to a pipe.
class Renewal : public ::testing::Test {
 protected:
  TLSConf served(bool clientCa = false) {
    install("server1.pem", "cert.pem");
    install("server1.key", "key.pem", 0600);
    if (clientCa) install("clientca.pem", "clients.pem");
    return TLSConf{path("cert.pem"), path("key.pem"), clientCa ? path("clients.pem") : ""};
  }
  std::unique_ptr<Certificates> open(const TLSConf& files) {
    auto opened = Certificates::open(files, kLook);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    return opened.ok() ? std::move(*opened) : nullptr;
  }
  // Puts a file with `text` in place of a served one, in one rename.
  void replace(const std::string& served, const std::string& text, mode_t mode = 0644) {
    stage(served, text, mode);
    commit(served);
  }
  void stage(const std::string& served, const std::string& text, mode_t mode = 0644) {
    files_.write(served + ".next", text);
    ::chmod(path(served + ".next").c_str(), mode);
  }
  void commit(const std::string& served) {
    std::filesystem::rename(path(served + ".next"), path(served));
  }
  void install(const std::string& made, const std::string& served, mode_t mode = 0644) {
    replace(served, made_(made), mode);
  }
  static std::string made_(const std::string& name) {
    std::ifstream in(TestPki::get().path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The lines written so far, dates as <date>.
  std::vector<std::string> lines() {
    std::vector<std::string> found;
    std::istringstream text(received_.text());
    static const std::regex date("有效期至 [-0-9: ]+ UTC");
    for (std::string line; std::getline(text, line);) {
      found.push_back(std::regex_replace(line, date, "有效期至 <date>"));
    }
    return found;
  }
  // The lines once `count` have come (or after a long wait).
  std::vector<std::string> linesOnce(size_t count) {
    auto until = Clock::now() + kPatience;
    while (lines().size() < count && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return lines();
  }
  // The first line that holds `part`, once one has come; empty if none.
  std::string lineWith(const std::string& part) {
    for (auto until = Clock::now() + kPatience; Clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      for (const std::string& line : lines()) {
        if (line.find(part) != std::string::npos) return line;
      }
    }
    return "";
  }
  static bool serves(const Certificates& certificates, long serial) {
    for (auto until = Clock::now() + kPatience; Clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      if (serialInService(certificates) == serial) return true;
    }
    return false;
  }
  std::string path(const std::string& served) const { return files_.path(served); }

  // Everything written has been read once the writer is gone.
  ~Renewal() override {
    output_.reset();
    pipe_.closeWriteEnd();
    received_.finish();
  }

  testsupport::TempTree files_;
  Channel pipe_{ChannelKind::kPipe};
  Drainer received_{pipe_.readEnd()};
  std::optional<OutputThread> output_{std::in_place, pipe_.writeEnd(), pipe_.writeEnd()};
};

// The files' state is taken with the load, not when watching begins: a
// renewal landing between the two is loaded, not missed until the files
// change again.
TEST_F(Renewal, ARenewalMadeBeforeWatchingBeginsIsLoaded) {
  auto certificates = open(served());
  ASSERT_TRUE(certificates);
  install("renewed1.pem", "cert.pem");
  certificates->watch();
  EXPECT_TRUE(serves(*certificates, 0x53));
}

TEST_F(Renewal, TheLineSaysWhatChangedAndFilesRewrittenAsTheyWereChangeNothing) {
  auto certificates = open(served(true));
  ASSERT_TRUE(certificates);
  certificates->watch();
  const std::string renewed = "TLS 证书已更新: ";
  install("server1.pem", "cert.pem");  // the same content again
  replace("clients.pem", made_("clientca.pem") + made_("ca.pem"));
  EXPECT_EQ(linesOnce(1), (std::vector<std::string>{renewed + "客户端 CA " + path("clients.pem")}));

  install("renewed1.pem", "cert.pem");  // the same key
  EXPECT_EQ(lineWith("序列号 53"),
            renewed + "证书 " + path("cert.pem") + ", 序列号 53, 有效期至 <date>");

  install("server2.key", "key.pem", 0600);
  install("server2.pem", "cert.pem");
  // (A look between the two renames may see a mismatched pair first.)
  EXPECT_EQ(lineWith("序列号 52"), renewed + "证书 " + path("cert.pem") +
                                       ", 序列号 52, 有效期至 <date>; 私钥 " + path("key.pem"));
  EXPECT_TRUE(serves(*certificates, 0x52));
}

// Files that do not load leave the pair in service, with one line; while
// they stay as they are, they are tried again, so that a passing failure
// heals on its own: here no descriptor is left to open them with.
class FewerDescriptors {
 public:
  FewerDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit fewer = saved_;
    fewer.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &fewer);
  }
  ~FewerDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(Renewal, AFailedLoadIsTriedAgainWhileTheFilesStayAsTheyAre) {
  auto certificates = open(served());
  ASSERT_TRUE(certificates);
  certificates->watch();
  const std::string failed = "TLS 证书更新失败, 继续使用原证书: tls cert_file " + path("cert.pem");
  stage("cert.pem", made_("renewed1.pem"));
  {
    FewerDescriptors fewer;
    commit("cert.pem");  // a rename takes no descriptor
    EXPECT_EQ(lineWith(failed), failed + ": too many open files");
    EXPECT_EQ(serialInService(*certificates), 0x51);
  }
  EXPECT_EQ(lineWith("序列号 53"),
            "TLS 证书已更新: 证书 " + path("cert.pem") + ", 序列号 53, 有效期至 <date>");
  EXPECT_EQ(serialInService(*certificates), 0x53);
  EXPECT_EQ(lines().size(), 2u);
}

// Tells each time the watcher opens a FIFO for reading: the reader is then
// let through, finds nothing, and goes away. A FIFO keeps its state (times,
// size) when opened and closed, so every open after the first is a retry.
class FifoReads {
 public:
  explicit FifoReads(const std::string& path) : path_(path) { ::mkfifo(path.c_str(), 0644); }
  // Lets a reader that waits in open() through; whether one was there.
  bool letThrough() {
    const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    return writer >= 0;
  }
  // Whether a new reader came (and was let through) within the limit.
  bool next() {
    for (auto until = Clock::now() + kPatience; Clock::now() < until;
         std::this_thread::sleep_for(1ms)) {
      if (!letThrough()) {
        gone_ = true;
      } else if (gone_) {  // not the reader counted last, still reading
        gone_ = false;
        return true;
      }
    }
    return false;
  }

 private:
  std::string path_;
  bool gone_ = true;
};

// Files that never load are tried again as well, without a line each time.
TEST_F(Renewal, FilesThatKeepFailingAreTriedAgainAndToldOnce) {
  auto certificates = open(served());
  ASSERT_TRUE(certificates);
  certificates->watch();
  FifoReads reads(path("cert.fifo"));
  std::filesystem::create_hard_link(path("cert.fifo"), path("cert.fifo.link"));
  std::filesystem::rename(path("cert.fifo.link"), path("cert.pem"));
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_TRUE(reads.next()) << attempt;
  EXPECT_EQ(lines(), (std::vector<std::string>{"TLS 证书更新失败, 继续使用原证书: tls cert_file " +
                                               path("cert.pem") + ": no PEM certificate in it"}));
  EXPECT_EQ(serialInService(*certificates), 0x51);
  // A file that loads ends it; a read begun on the FIFO is let through.
  install("renewed1.pem", "cert.pem");
  bool renewed = false;
  for (auto until = Clock::now() + kPatience; !renewed && Clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    reads.letThrough();
    renewed = serialInService(*certificates) == 0x53;
  }
  EXPECT_TRUE(renewed);
}

// Served all the same, with a line at start, at each renewal, and when the
// key in service becomes readable to others.
TEST_F(Renewal, AKeyOthersMayReadIsServedWithALine) {
  const TLSConf files = served();
  ::chmod(path("key.pem").c_str(), 0644);
  auto certificates = open(files);
  ASSERT_TRUE(certificates);
  certificates->watch();
  auto readable = [&](const char* mode) {
    return "TLS 私钥文件 " + path("key.pem") + " 可被组或其他用户读取 (权限 " + mode +
           "), 应为 0600";
  };
  auto renewed = [&](const char* serial) {
    return "TLS 证书已更新: 证书 " + path("cert.pem") + ", 序列号 " + serial + ", 有效期至 <date>";
  };
  EXPECT_EQ(linesOnce(1), (std::vector<std::string>{readable("0644")}));
  install("renewed1.pem", "cert.pem");
  EXPECT_EQ(linesOnce(3),
            (std::vector<std::string>{readable("0644"), renewed("53"), readable("0644")}));
  ::chmod(path("key.pem").c_str(), 0600);
  install("server1.pem", "cert.pem");
  EXPECT_EQ(linesOnce(4).back(), renewed("51"));
  ::chmod(path("key.pem").c_str(), 0640);
  EXPECT_EQ(linesOnce(5),
            (std::vector<std::string>{readable("0644"), renewed("53"), readable("0644"),
                                      renewed("51"), readable("0640")}));
}

}  // namespace
}  // namespace bv::tls
