// Reading the certificates of a PEM text made by the openssl command: a
// text that is not whole is refused, not read up to where it breaks.

#include "tls/openssl/pem_text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "unit/support/test_pki.hpp"

namespace bv::tls {
namespace {

using testsupport::TestPki;

// A file that can't be read fails the test under its name but doesn't stop it: the caller gets an
// empty text, and the cases built from it still run.
std::string textOf(const std::string& name) {
  auto file = readSmallFile(TestPki::get().path(name));
  EXPECT_TRUE(file.ok()) << name;
  return file.ok() ? file->text : "";
}

TEST(PemText, ATextThatIsNotWholeIsRefused) {
  const std::string leaf = textOf("server1.pem"), ca = textOf("ca.pem"),
                    key = textOf("server2.key");
  // The number counts the certificates read before the break. A whole leaf plus 200 characters of
  // the CA gives 1; with none read, the message has no "after certificate" part.
  const std::string cut = "a PEM block after certificate 1 is cut off or unreadable (bad end line)";
  struct Case {
    const char* name;
    std::string text;
    // Compared only when error is empty; the 0 in the refused rows is not checked.
    size_t certificates;  // when it reads
    std::string error;    // when it does not
  } cases[] = {
      {"a chain", leaf + ca, 2, ""},
      {"a key before, words between", key + leaf + "issued for web1\n" + ca, 2, ""},
      {"no PEM at all", "not a certificate\n", 0, ""},
      {"nothing", "", 0, ""},
      {"the second certificate cut", leaf + ca.substr(0, 200), 0, cut},
      {"its BEGIN line alone", leaf + "-----BEGIN CERTIFICATE-----\n", 0, cut},
      {"a key block cut after the chain", leaf + ca + key.substr(0, 100), 0,
       "a PEM block after certificate 2 is cut off or unreadable (bad end line)"},
      {"the first certificate cut", leaf.substr(0, 200), 0,
       "a PEM block is cut off or unreadable (bad end line)"},
      {"damaged base64", textOf("damaged-chain.pem"), 0,
       "a PEM block after certificate 1 is cut off or unreadable (bad base64 decode)"},
  };
  for (const Case& c : cases) {
    auto read = certificatesIn(c.text);
    if (c.error.empty()) {
      // ASSERT leaves the whole test at the first wrong row, so size() is not reached on a failed
      // read.
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message;
      EXPECT_EQ(read->size(), c.certificates) << c.name;
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error().message, c.error) << c.name;
    }
  }
}

TEST(PemText, AFileIsReadWithItsModeOrNamedByItsFailure) {
  testsupport::TempTree files;
  files.write("key.pem", "text");
  // Set outright, since the mode a new file gets depends on the umask.
  ASSERT_EQ(::chmod(files.path("key.pem").c_str(), 0640), 0);
  // 1048577 bytes, a single byte over 1 MiB.
  files.write("large.pem", std::string(1024 * 1024 + 1, 'x'));
  auto read = readSmallFile(files.path("key.pem"));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->text, "text");
  // The whole value is compared, so it must hold no file type bits; st_mode for this regular file
  // would be 0100640.
  EXPECT_EQ(read->mode, 0640u);
  struct Case {
    std::string path, error;
  } failures[] = {
      {files.path("none.pem"), "no such file or directory"},
      {files.root(), "is a directory"},
      {files.path("large.pem"), "larger than 1 MiB"},
  };
  for (const Case& c : failures) {
    auto failed = readSmallFile(c.path);
    ASSERT_FALSE(failed.ok()) << c.path;
    // The match is exact, so the message must not include the path.
    EXPECT_EQ(failed.error().message, c.error);
  }
}

}  // namespace
}  // namespace bv::tls
