// TLS on the port against real clients (curl, openssl s_client, Python's
// ssl module through tls_client.py), with certificates made by the openssl
// command: versions, ALPN and resumption, plain HTTP and garbage on the TLS
// port, pairs that do not load, renewal by rename, client certificates,
// the head deadline over the handshake, and a thousand keep-alive pollers.
// The tools are required, not optional: .ci/run installs them.

#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "agent.hpp"
#include "fixture_host.hpp"
#include "raw_client.hpp"
#include "unit/support/processes.hpp"
#include "unit/support/test_pki.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using Pki = bv::testsupport::TestPki;

// Runs tls_client.py; its JSON line.
std::string python(const std::string& arguments) {
  return shell("python3 " + quoted(BRISVANE_TLS_CLIENT) + " " + arguments).out;
}

std::string tlsConfig(int port, const std::string& cert, const std::string& key,
                      const std::string& clientCa = "") {
  std::string text = "key: k\nport: " + std::to_string(port) + "\ntls:\n  cert_file: " + cert +
                     "\n  key_file: " + key + "\n";
  if (!clientCa.empty()) text += "  client_ca_file: " + clientCa + "\n";
  return text;
}

std::string mapsOf(pid_t pid) { return slurp("/proc/" + std::to_string(pid) + "/maps"); }

bool mapsTls(const std::string& maps) {
  return maps.find("libssl") != std::string::npos || maps.find("libcrypto") != std::string::npos;
}

TEST(TlsStartup, PairsThatDoNotLoadStopTheAgentWithStatus2) {
  const Pki& pki = Pki::get();
  const std::string cert = pki.path("server1.pem"), key = pki.path("server1.key");
  struct Case {
    std::string cert, key, clientCa, line;
  } cases[] = {
      {pki.path("none.pem"), key, "", "tls cert_file " + pki.path("none.pem") + ": no such file or directory"},
      {pki.path("garbage.pem"), key, "", "tls cert_file " + pki.path("garbage.pem") + ": no PEM certificate in it"},
      {pki.path(""), key, "", "tls cert_file " + pki.path("") + ": is a directory"},
      {cert, pki.path("garbage.pem"), "", "tls key_file " + pki.path("garbage.pem") + ": no PEM private key in it"},
      {cert, pki.path("server1.pem"), "", "tls key_file " + pki.path("server1.pem") + ": no PEM private key in it"},
      {cert, pki.path("server2.key"), "",
       "tls key_file " + pki.path("server2.key") + ": private key does not match the certificate in " + cert},
      {cert, key, pki.path("garbage.pem"),
       "tls client_ca_file " + pki.path("garbage.pem") + ": no PEM certificate in it"},
      {cert, pki.path("encrypted.key"), "",
       "tls key_file " + pki.path("encrypted.key") + ": the private key is encrypted: give it unencrypted, mode 0600"},
      {cert, "", "", "tls: cert_file and key_file go together"},
      // Chains that are not whole: served, the leaf would go out alone.
      {pki.path("cut-chain.pem"), key, "",
       "tls cert_file " + pki.path("cut-chain.pem") +
           ": a PEM block after certificate 1 is cut off or unreadable (bad end line)"},
      {pki.path("damaged-chain.pem"), key, "",
       "tls cert_file " + pki.path("damaged-chain.pem") +
           ": a PEM block after certificate 1 is cut off or unreadable (bad base64 decode)"},
      {cert, key, pki.path("cut-chain.pem"),
       "tls client_ca_file " + pki.path("cut-chain.pem") +
           ": a PEM block after certificate 1 is cut off or unreadable (bad end line)"},
  };
  TempTree files;
  for (const Case& c : cases) {
    files.write("conf.yaml", tlsConfig(freePort(), c.cert, c.key, c.clientCa));
    Finished run = runToExit({"-c", files.path("conf.yaml")});
    EXPECT_EQ(run.status, 2) << c.line;
    // "YYYY/MM/DD HH:MM:SS <line>", the only line on standard error.
    EXPECT_EQ(run.err.size() > 19 ? run.err.substr(19) : run.err, " " + c.line + "\n");
  }
}

class TlsPort : public ::testing::Test {
 protected:
  // Serves server1's pair from copies in served/, which renewals replace.
  // With `clientCa`, a copy of that file is served as clients.pem.
  void start(const char* binary = BRISVANE_BINARY, std::vector<std::string> env = {},
             const std::string& clientCa = "", std::filesystem::perms keyMode = kOwnerOnly) {
    const Pki& pki = Pki::get();
    std::filesystem::copy_file(pki.path("server1.pem"), served_.path("cert.pem"));
    std::filesystem::copy_file(pki.path("server1.key"), served_.path("key.pem"));
    std::filesystem::permissions(served_.path("key.pem"), keyMode);
    std::string clients;
    if (!clientCa.empty()) {
      clients = served_.path("clients.pem");
      std::filesystem::copy_file(clientCa, clients);
    }
    port_ = freePort();
    served_.write("conf.yaml", tlsConfig(port_, served_.path("cert.pem"), served_.path("key.pem"), clients));
    for (const std::string& entry : host_.env()) env.push_back(entry);
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"-c", served_.path("conf.yaml")}, env,
                                     std::vector<std::string>{}, binary);
    ASSERT_TRUE(agent_->waitUntilListening(port_)) << agent_->err();
  }

  std::string get(const std::string& options = "") const {
    return python("get " + std::to_string(port_) + " " + quoted(Pki::get().path("ca.pem")) + " " + options);
  }

  static constexpr auto kOwnerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

  // Replaces a served file by rename, as renewal tools do.
  void renew(const std::string& from, const std::string& served, std::filesystem::perms mode = kOwnerOnly) {
    std::filesystem::copy_file(Pki::get().path(from), served_.path(served + ".new"));
    std::filesystem::permissions(served_.path(served + ".new"), mode);
    std::filesystem::rename(served_.path(served + ".new"), served_.path(served));
  }

  bool waitForOutput(const std::string& text) const {
    for (auto until = Clock::now() + scaled(15s); Clock::now() < until;) {
      if (agent_->out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The first whole line of the output that starts with `prefix`, once
  // one has come; empty if none does.
  std::string lineStarting(const std::string& prefix) const {
    if (!waitForOutput("\n" + prefix)) return "";
    const std::string out = agent_->out();
    const size_t start = out.find("\n" + prefix) + 1;
    return out.substr(start, out.find('\n', start) - start);
  }

  static size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
  }

  FixtureHost host_;
  TempTree served_;
  int port_ = 0;
  std::unique_ptr<Agent> agent_;
};

const std::string kMtr =
    R"("body": "{\"data\":{\"count\":5,\"host\":\"\",\"message\":\"MTR功能暂时禁用，等待依赖问题解决\"},\"success\":true}")";

TEST_F(TlsPort, ServesTls12And13WithAlpnAndResumption) {
  start();
  EXPECT_EQ(get("--tls 1.2"), R"({"alpn": "http/1.1", )" + kMtr +
                                  R"(, "serial": "51", "status": 200, "version": "TLSv1.2"})" + "\n");
  EXPECT_EQ(get("--tls 1.3"), R"({"alpn": "http/1.1", )" + kMtr +
                                  R"(, "serial": "51", "status": 200, "version": "TLSv1.3"})" + "\n");
  // The key check is the same behind TLS.
  EXPECT_NE(get("--key-header wrong").find(R"("status": 500)"), std::string::npos);
  EXPECT_EQ(python("resume " + std::to_string(port_) + " " + quoted(Pki::get().path("ca.pem"))),
            "{\"1.2\": true, \"1.3\": true}\n");
  const std::string curl = "curl -s -o /dev/null -w '%{http_code}' -H 'key: k' --cacert " +
                           quoted(Pki::get().path("ca.pem")) + " https://localhost:" + std::to_string(port_) + "/mtr ";
  EXPECT_EQ(shell(curl + "--tls-max 1.2").out, "200");
  EXPECT_EQ(shell(curl + "--tlsv1.3").out, "200");
}

// TLS 1.0 and 1.1 are refused by the agent's own minimum, with the protocol
// version alert, even where the host's OpenSSL configuration would allow
// them (no minimum, security level 0). Without its minimum, the agent would
// get as far as finding no cipher for them, and fail the handshake with
// another alert.
TEST_F(TlsPort, TlsBelow12IsRefusedWithTheProtocolVersionAlert) {
  const std::string permissive = served_.path("openssl.cnf");
  served_.write("openssl.cnf", "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = defaults\n"
                               "[defaults]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n");
  start(BRISVANE_BINARY, {"OPENSSL_CONF=" + permissive});
  for (const char* version : {"-tls1", "-tls1_1"}) {
    Shell old = shell("echo | OPENSSL_CONF=" + quoted(permissive) + " openssl s_client -connect 127.0.0.1:" +
                      std::to_string(port_) + " " + version + " -cipher 'DEFAULT:@SECLEVEL=0'");
    EXPECT_NE(old.status, 0) << version << ": " << old.out;
    EXPECT_NE(old.out.find("alert protocol version"), std::string::npos) << version << ": " << old.out;
  }
  EXPECT_NE(get("--tls 1.2").find(R"("status": 200)"), std::string::npos);
}

TEST_F(TlsPort, PlainHttpIsToldThePortSpeaksHttpsGarbageIsDropped) {
  start();
  HttpAnswer plain = sendRaw(port_, "GET /stat?key=k HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "This port speaks HTTPS only: ask for https://\n");
  EXPECT_EQ(plain.header("connection"), "close");
  EXPECT_EQ(shell("curl -s http://127.0.0.1:" + std::to_string(port_) + "/mtr").out,
            "This port speaks HTTPS only: ask for https://\n");
  // Garbage that claims to be a handshake, and some that does not: closed at
  // once, long before any deadline.
  for (const std::string& garbage : {std::string("\x16\x03\x01\x00\x10garbage-garbage!", 21),
                                     std::string("\x16\x03\x03\xff\xff", 5) + std::string(2000, 'x'),
                                     std::string("\x80\x01\x00\xff", 4), std::string(64, '\0')}) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.ok());
    connection.send(garbage);
    EXPECT_TRUE(connection.readUntilClosed(scaled(5s)).closed) << garbage.size();
  }
  // Neither the /stat line (请求头密钥) nor the other routes' (请求密钥).
  EXPECT_EQ(agent_->out().find("密钥"), std::string::npos) << "a key check ran: " << agent_->out();
  EXPECT_NE(get().find(R"("status": 200)"), std::string::npos);
}

TEST_F(TlsPort, RenewalByRenameReachesNewConnectionsOpenOnesGoOn) {
  start();
  const std::string ca = quoted(Pki::get().path("ca.pem"));
  // A keep-alive connection made before the renewal asks again after it.
  const std::string go = served_.path("go");
  std::string held;
  std::thread holder([&] { held = python("keepalive " + std::to_string(port_) + " " + ca + " " + go); });
  for (auto until = Clock::now() + scaled(10s); count(agent_->out(), "请求密钥") < 1 && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  renew("server2.key", "key.pem");
  renew("server2.pem", "cert.pem");
  const std::string renewed = "TLS 证书已更新: 证书 " + served_.path("cert.pem") + ", 序列号 ";
  EXPECT_TRUE(lineStarting(renewed + "52, 有效期至 ").ends_with("; 私钥 " + served_.path("key.pem")))
      << agent_->out();
  EXPECT_NE(get().find(R"("serial": "52")"), std::string::npos);
  served_.write("go", "");
  holder.join();
  EXPECT_EQ(held, "[[\"51\", 200], [\"51\", 200]]\n");

  // Renewals that do not load: one line each, the last good pair serves on.
  const std::string kept = "TLS 证书更新失败, 继续使用原证书: ";
  renew("cut-chain.pem", "cert.pem");
  EXPECT_TRUE(waitForOutput(kept + "tls cert_file " + served_.path("cert.pem") +
                            ": a PEM block after certificate 1 is cut off or unreadable (bad end line)"))
      << agent_->out();
  EXPECT_NE(get().find(R"("serial": "52")"), std::string::npos);
  renew("garbage.pem", "cert.pem");
  EXPECT_TRUE(waitForOutput(kept + "tls cert_file " + served_.path("cert.pem") + ": no PEM certificate in it"))
      << agent_->out();
  EXPECT_NE(get().find(R"("serial": "52")"), std::string::npos);
  renew("server1.pem", "cert.pem");
  EXPECT_TRUE(waitForOutput(kept + "tls key_file " + served_.path("key.pem") +
                            ": private key does not match the certificate in " + served_.path("cert.pem")))
      << agent_->out();
  EXPECT_NE(get().find(R"("serial": "52")"), std::string::npos);
  renew("server1.key", "key.pem");
  EXPECT_TRUE(lineStarting(renewed + "51, 有效期至 ").ends_with("; 私钥 " + served_.path("key.pem")))
      << agent_->out();
  EXPECT_NE(get().find(R"("serial": "51")"), std::string::npos);
  EXPECT_EQ(count(agent_->out(), kept), 3u) << agent_->out();
  EXPECT_EQ(count(agent_->out(), "TLS 证书已更新"), 2u) << agent_->out();
}

TEST_F(TlsPort, ClientCertificateComesOnTopOfTheKey) {
  start(BRISVANE_BINARY, {}, Pki::get().path("clientca.pem"));
  const Pki& pki = Pki::get();
  const std::string client = "--cert " + quoted(pki.path("client.pem")) + " --key " + quoted(pki.path("client.key"));
  const std::string stranger =
      "--cert " + quoted(pki.path("stranger.pem")) + " --key " + quoted(pki.path("stranger.key"));
  struct Case {
    std::string options, want;
  } cases[] = {
      {"", R"("error")"},
      {stranger, R"("error")"},
      {client, R"("status": 200)"},
      {client + " --key-header wrong", R"("status": 500)"},
  };
  for (const Case& c : cases) {
    for (const char* version : {"1.2", "1.3"}) {
      std::string answer = get(c.options + " --tls " + version);
      EXPECT_NE(answer.find(c.want), std::string::npos) << c.options << " " << version << ": " << answer;
    }
  }
  // A client CA file renewed to name the server CA too: its clients come in,
  // and the line names that file alone.
  served_.write("clients.new", slurp(pki.path("clientca.pem")) + slurp(pki.path("ca.pem")));
  std::filesystem::rename(served_.path("clients.new"), served_.path("clients.pem"));
  EXPECT_EQ(lineStarting("TLS 证书已更新: "), "TLS 证书已更新: 客户端 CA " + served_.path("clients.pem"));
  EXPECT_NE(get(stranger).find(R"("status": 200)"), std::string::npos);
  EXPECT_NE(get(client).find(R"("status": 200)"), std::string::npos);
}

// A key file that group or others may read is served, as ssh and web
// servers do, with a line at start and at each renewal.
TEST_F(TlsPort, AKeyFileOthersMayReadIsServedWithALine) {
  using std::filesystem::perms;
  start(BRISVANE_BINARY, {}, "", kOwnerOnly | perms::group_read | perms::others_read);
  auto readable = [&](const std::string& mode) {
    return "TLS 私钥文件 " + served_.path("key.pem") + " 可被组或其他用户读取 (权限 " + mode + "), 应为 0600";
  };
  EXPECT_EQ(agent_->out(), "Api port: " + std::to_string(port_) + "\nApi key: ***\n" + readable("0644") + "\n");
  EXPECT_NE(get().find(R"("serial": "51")"), std::string::npos);
  renew("server2.key", "key.pem", kOwnerOnly | perms::group_read);
  renew("server2.pem", "cert.pem");
  const std::string renewal = lineStarting("TLS 证书已更新: 证书 " + served_.path("cert.pem") + ", 序列号 52");
  ASSERT_FALSE(renewal.empty()) << agent_->out();
  EXPECT_TRUE(waitForOutput(renewal + "\n" + readable("0640") + "\n")) << agent_->out();
  EXPECT_NE(get().find(R"("serial": "52")"), std::string::npos);
}

// A renewal that finds no descriptor to read the files with (the agent at
// its limit for a moment) is tried again, and loads once one is free.
TEST_F(TlsPort, ARenewalThatFindsNoDescriptorFreeIsTriedAgain) {
  start();
  const std::string pid = std::to_string(agent_->pid()), cert = served_.path("cert.pem");
  std::filesystem::copy_file(Pki::get().path("renewed1.pem"), served_.path("cert.new"));
  Shell limit = shell("prlimit --pid " + pid + " --nofile --output SOFT --noheadings");
  ASSERT_EQ(limit.status, 0) << limit.out;
  // Standard input, output and error stay open: no descriptor can be had
  // below 3, whatever the agent closes meanwhile.
  ASSERT_EQ(shell("prlimit --pid " + pid + " --nofile=3:").status, 0);
  std::filesystem::rename(served_.path("cert.new"), cert);
  EXPECT_TRUE(waitForOutput("TLS 证书更新失败, 继续使用原证书: tls cert_file " + cert + ": too many open files\n"))
      << agent_->out();
  const std::string before = limit.out.substr(limit.out.find_first_not_of(' '));
  ASSERT_EQ(shell("prlimit --pid " + pid + " --nofile=" + before.substr(0, before.find('\n')) + ":").status, 0);
  EXPECT_FALSE(lineStarting("TLS 证书已更新: 证书 " + cert + ", 序列号 53, ").empty()) << agent_->out();
  EXPECT_NE(get().find(R"("serial": "53")"), std::string::npos);
}

TEST_F(TlsPort, SilentConnectionsAndStalledHandshakesEndAtTheHeadDeadline) {
  const milliseconds deadline = scaled(1500ms);
  start(kShortLimitsAgent, {"BRISVANE_TEST_HEAD_DEADLINE_MS=" + std::to_string(deadline.count())});
  // Nothing at all; the first bytes of a handshake record; a whole
  // ClientHello's worth is not needed to stall: half a record header.
  for (const std::string& sent : {std::string(), std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
                                  std::string("\x16\x03", 2)}) {
    // Before connecting: the deadline runs from the agent's accept, which
    // the end of connect() may come after.
    const auto since = Clock::now();
    RawConnection connection(port_);
    ASSERT_TRUE(connection.ok());
    connection.send(sent);
    auto seen = connection.readUntilClosed(deadline + scaled(5s));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - since);
    EXPECT_TRUE(seen.closed) << sent.size();
    EXPECT_GE(took, deadline) << sent.size();
    EXPECT_LT(took, deadline + scaled(3s)) << sent.size();
  }
}

// A dynamically linked agent maps OpenSSL only when it speaks TLS, and its
// statfs helpers never do. (The static agent has no libraries to map.)
TEST_F(TlsPort, OpenSslIsLoadedOnlyWhenTlsIsConfigured) {
  const int plainPort = freePort();
  served_.write("plain.yaml", "key: k\nport: " + std::to_string(plainPort) + "\n");
  Agent plain({"-c", served_.path("plain.yaml")}, host_.env());
  ASSERT_TRUE(plain.waitUntilListening(plainPort)) << plain.err();
  start();
  // Status requests start the statfs helpers. (The fixture's counters do
  // not move, so the answer is the 500 of a NaN load: it does not matter.)
  blackbox::get(plainPort, "/stat?key=k");
  get("--path /stat");
  const bool dynamic = mapsOf(plain.pid()).find("/ld-linux") != std::string::npos;
  EXPECT_FALSE(mapsTls(mapsOf(plain.pid())));
  EXPECT_EQ(mapsTls(mapsOf(agent_->pid())), dynamic);
  for (const Agent* agent : {&plain, agent_.get()}) {
    const auto helpers = bv::testsupport::childrenOf(agent->pid());
    EXPECT_FALSE(helpers.empty()) << "statfs helpers of " << agent->pid();
    for (const auto& [helper, state] : helpers) EXPECT_FALSE(mapsTls(mapsOf(helper))) << helper;
  }
}

// The agent's TLS comes from beside it or from within. A dynamically
// linked agent looks for its module beside the executable only, and
// refuses one of another build before using it: the agent names the path
// and does not start. A static agent (the tarballs', the cross-built ones)
// has it built in: copied alone into an empty folder, it serves TLS.
TEST(TlsStartup, TheModuleIsLookedForBesideTheAgentOnlyOrBuiltIn) {
  const std::filesystem::path underTest = agentUnderTest(BRISVANE_BINARY);
  const std::filesystem::path module = underTest.parent_path() / "brisvane-tls.so";
  TempTree alone;
  std::filesystem::copy_file(underTest, alone.path("brisvane"));
  const int port = freePort();
  alone.write("conf.yaml", tlsConfig(port, Pki::get().path("server1.pem"), Pki::get().path("server1.key")));
  const std::string binary = alone.path("brisvane");
  if (!std::filesystem::exists(module)) {
    Agent agent({"-c", alone.path("conf.yaml")}, {}, {}, binary.c_str(), Launch{.asGiven = true});
    ASSERT_TRUE(agent.waitUntilListening(port, scaled(10s))) << agent.err();
    EXPECT_NE(python("get " + std::to_string(port) + " " + quoted(Pki::get().path("ca.pem"))).find(R"("status": 200)"),
              std::string::npos);
    return;
  }
  const std::string folder = std::filesystem::canonical(alone.root()).string();
  auto startupError = [&] {
    Agent agent({"-c", alone.path("conf.yaml")}, {}, {}, binary.c_str(), Launch{.asGiven = true});
    EXPECT_EQ(agent.waitForExit(), 2);
    const std::string err = agent.err();
    return err.size() > 19 ? err.substr(19) : err;
  };
  EXPECT_EQ(startupError(), " tls: the TLS module " + folder + "/../lib/brisvane/brisvane-tls.so is missing\n");

  // The same module with one character of its build stamp changed.
  std::string bytes = slurp(module);
  const size_t interface = bytes.find(" interface ");
  ASSERT_NE(interface, std::string::npos);
  const size_t stamp = bytes.rfind("brisvane ", interface);
  const std::string own = bytes.substr(stamp, bytes.find('\0', stamp) - stamp);
  char& changed = bytes[interface + 11];
  changed = changed == '0' ? '1' : '0';
  alone.write("brisvane-tls.so", bytes);
  const std::string other = bytes.substr(stamp, own.size());
  EXPECT_EQ(startupError(), " tls: the TLS module " + folder + "/brisvane-tls.so is of another build (" + other +
                                "; the agent: " + own + "): install the two together\n");
}

// An answer of many TLS records (a host with 1000 interfaces: about 80 KiB
// of status) arrives whole, written in parts as the client takes them.
TEST_F(TlsPort, ALargeAnswerArrivesWhole) {
  std::string dev = "Inter-|   Receive\n face |bytes\n";
  for (int i = 0; i < 1000; ++i) {
    dev += "  veth" + std::to_string(i) + ":    5000      50    0    0    0     0          0         0     3000      "
                                          "30    0    0    0     0       0          0\n";
  }
  host_.tree().write("proc/net/dev", dev);
  host_.startTicking();
  start();
  const std::string answer = get("--path /stat");
  EXPECT_NE(answer.find(R"("status": 200)"), std::string::npos) << answer.substr(0, 300);
  // Interfaces in name order: the last one, then the document's end.
  EXPECT_NE(answer.find(R"(\"veth999\":{)"), std::string::npos) << answer.substr(answer.size() - 300);
  EXPECT_NE(answer.find(R"(\"success\":true}")"), std::string::npos) << answer.substr(answer.size() - 300);
  EXPECT_GT(answer.size(), 64u * 1024);
}

TEST_F(TlsPort, AThousandKeepAlivePollers) {
  constexpr int kPollers = 1000;
  ASSERT_GE(raiseOpenFileLimit(kPollers + 100), kPollers + 100);
  start();
  std::string result = python("pollers " + std::to_string(port_) + " " + quoted(Pki::get().path("ca.pem")) + " " +
                              std::to_string(agent_->pid()) + " " + std::to_string(kPollers));
  ASSERT_NE(result.find(R"("errors": 0)"), std::string::npos) << result;
  // What the connections cost in memory follows the allocator and the
  // scheduling of this run; it is measured in the bench (tls_pollers1000).
  std::cout << "TLS pollers: " << kPollers << ", " << result << "\n";
}

}  // namespace
}  // namespace blackbox
