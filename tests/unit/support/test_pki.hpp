#pragma once
// Certificates and keys made once per test program with the openssl
// command, for the TLS tests: a CA with two server pairs (serials 51 and
// 52, different keys, for localhost and 127.0.0.1), a client CA with one
// client pair, a client pair from the server CA (a stranger to the client
// CA), an encrypted copy of server1's key, a file without PEM, and chains
// that are not whole: server1's certificate followed by the first 200 bytes
// of the CA's (cut-chain.pem), or by the CA's with its base64 damaged
// (damaged-chain.pem).

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "unit/support/temp_tree.hpp"

namespace bv::testsupport {

class TestPki {
 public:
  static const TestPki& get() {
    static const TestPki pki;
    return pki;
  }
  std::string path(const std::string& name) const { return tree_.path(name); }

 private:
  TestPki() {
    tree_.write("make.sh", R"(set -e
newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
ca() { newkey $1.key; openssl req -x509 -new -key $1.key -subj "/CN=$1" -days 2 -out $1.pem; }
sign() { # name ca serial cn
  newkey $1.key
  openssl req -new -key $1.key -subj "/CN=$4" -out $1.csr
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > $1.ext
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -set_serial $3 -days 2 -extfile $1.ext -out $1.pem
}
ca ca; ca clientca
sign server1 ca 0x51 localhost; sign server2 ca 0x52 localhost
sign client clientca 0x61 poller; sign stranger ca 0x62 poller
openssl x509 -req -in server1.csr -CA ca.pem -CAkey ca.key -set_serial 0x53 -days 2 -extfile server1.ext -out renewed1.pem
echo 'not a certificate' > garbage.pem
openssl pkey -in server1.key -aes256 -passout pass:secret -out encrypted.key
{ cat server1.pem; head -c 200 ca.pem; } > cut-chain.pem
{ cat server1.pem; sed '3s/^..../!!!!/' ca.pem; } > damaged-chain.pem
)");
    const std::string command = "cd '" + tree_.root() + "' && sh make.sh 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    for (size_t got; pipe != nullptr && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      out.append(buffer, got);
    }
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "openssl could not make the certificates:\n" << out;
    }
  }
  TempTree tree_;
};

}  // namespace bv::testsupport
