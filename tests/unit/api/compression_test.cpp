/*
 * Checks the gzip side of HTTP answers in three layers: the choice made from an Accept-Encoding
 * field, the compressed bytes themselves, and compressFor, which joins the two on a Request and
 * Response. Compressed output is checked by unpacking it with zlib through gunzip(), not by
 * comparing it with stored bytes, so the tests don't depend on the compression level.
 */
#include "api/compression.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace bv::api {
namespace {

TEST(PrefersGzip, FollowsTheQualityValues) {
  struct Case {
    const char* field;
    bool gzip;
  };
  // Gzip wins if its weight is above zero and not below that of identity. In "*;q=0.3,
  // identity;q=0.5" the star gives gzip 0.3, which loses to 0.5. A dropped element differs from a
  // refusal: "gzip;q=abc, *" leaves gzip to the star and is true, while "gzip;q=0, *" is false.
  const Case cases[] = {
      {"gzip", true},
      {"", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzip, deflate", true},               // what Prometheus and curl --compressed send
      {"GZip", true},                        // names without regard to case
      {"x-gzip", true},                      // the old name
      {" deflate ,\tgzip ;  q=0.5 ", true},  // blanks around everything
      {"gzip;q=0", false},
      {"gzip;Q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;q=1.000", true},
      {"gzip;q=0.5, identity;q=0.6", false},  // the uncompressed form rated higher
      {"gzip;q=0.6, identity;q=0.6", true},   // a tie goes to gzip
      {"identity;q=0, gzip;q=0.1", true},
      {"*", true},
      {"*;q=0", false},
      {"*;q=0.3, identity;q=0.5", false},
      {"*;q=0.5, identity;q=0.3", true},
      {"gzip;q=0, *", false},          // named outweighs "*"
      {"gzip;q=0.4, *;q=0.9", false},  // "*" stands for identity too
      {"gzip;level=9;q=0.5", true},    // other parameters ignored
      // Malformed weights drop their element (and only it).
      {"gzip;q=2", false},
      {"gzip;q=1.5", false},
      {"gzip;q=0.5000", false},
      {"gzip;q=.5", false},
      {"gzip;q=", false},
      {"gzip;q=-0", false},
      {"gzip;q=abc, *", true},
      {"gzip;q=0.5x, deflate", false},
      {"gzip, gzip;q=0", true},  // the first listing counts
      {",,gzip,", true},
      {";q=1", false},
      {"gzipx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prefersGzip(c.field), c.gzip) << "[" << c.field << "]";
}

std::string gunzip(const std::string& compressed) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);  // gzip format only
  // One inflate call has to hold the whole text: a mebibyte is well above the longest one used
  // here, 70000 bytes.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH, Z_STREAM_END comes only once the trailer has been read and its checksum and
  // length agree; a stream cut short gives another status.
  const int status = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  EXPECT_EQ(status, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "nothing after the trailer";
  inflateEnd(&stream);
  return out;
}

TEST(GzipText, ReadsBackWhole) {
  std::string repetitive;
  for (int i = 0; i < 500; ++i) {
    repetitive += "brisvane_filesystem_size_bytes{device=\"/dev/sda" + std::to_string(i) +
                  "\",fstype=\"ext4\",mountpoint=\"/\"} " + std::to_string(i * 4096) + "\n";
  }
  std::string binary;
  // Gives bytes over the whole range, zeros included (0x00, 0xDD, 0xBB, ...), and more of them
  // than deflate's 32 KiB window holds.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) >> 3));
  // The empty text must also give a complete gzip stream, not an empty optional.
  for (const std::string& text : {std::string(), std::string("x"), repetitive, binary}) {
    std::optional<std::string> compressed = gzipText(text);
    ASSERT_TRUE(compressed.has_value());
    // Ten bytes of header plus eight of trailer (checksum and length) are the least a gzip stream
    // can have.
    ASSERT_GE(compressed->size(), 18u) << "header and trailer";
    EXPECT_EQ(compressed->substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(gunzip(*compressed), text);
  }
  EXPECT_LT(gzipText(repetitive)->size(), repetitive.size() / 4);
}

Request requestWith(std::vector<Header> headers) {
  Request request;
  request.headers = std::move(headers);
  return request;
}

// Sets Content-Type first, so it takes headers[0] and what compressFor adds starts at index 1.
Response compressible(std::string body) {
  Response response;
  response.body = std::move(body);
  response.setHeader("Content-Type", "text/plain");
  response.compressible = true;
  return response;
}

TEST(CompressFor, GzipWhenAskedAndVaryAlways) {
  const std::string body = "brisvane_build_info{version=\"1.0\"} 1\n";
  struct Case {
    const char* what;
    std::vector<Header> headers;
    bool gzip;
  };
  // The last case needs both lines read together: the second alone would allow gzip, but
  // identity's 0.5 from the first outranks its 0.2.
  const Case cases[] = {
      {"not asked", {}, false},
      {"asked", {{"Accept-Encoding", "gzip"}}, true},
      {"asked in lower case", {{"accept-encoding", "deflate, gzip"}}, true},
      {"refused", {{"Accept-Encoding", "gzip;q=0"}}, false},
      // Two lines are one list: the second line's gzip counts.
      {"asked on a second line", {{"Accept-Encoding", "br"}, {"Accept-Encoding", "gzip"}}, true},
      {"refused on a second line",
       {{"Accept-Encoding", "identity;q=0.5"}, {"Accept-Encoding", "gzip;q=0.2"}},
       false},
  };
  for (const auto& c : cases) {
    Response response = compressible(body);
    compressFor(requestWith(c.headers), response);
    // Content-Type and Vary make two, Content-Encoding the third; the assertion also guards the
    // indexing below.
    ASSERT_EQ(response.headers.size(), c.gzip ? 3u : 2u) << c.what;
    // Vary is expected on the uncompressed answer too, since a cache must know that the same
    // request with another Accept-Encoding may get a different body.
    EXPECT_EQ(response.headers[1], (Header{"Vary", "Accept-Encoding"})) << c.what;
    if (c.gzip) {
      EXPECT_EQ(response.headers[2], (Header{"Content-Encoding", "gzip"})) << c.what;
      EXPECT_EQ(gunzip(response.body), body) << c.what;
    } else {
      EXPECT_EQ(response.body, body) << c.what;
    }
  }
}

TEST(CompressFor, LeavesOtherAnswersAlone) {
  Response response = compressible("{\"data\":1,\"success\":true}");
  // The request asks for gzip, so the flag alone decides here.
  response.compressible = false;
  compressFor(requestWith({{"Accept-Encoding", "gzip"}}), response);
  EXPECT_EQ(response.body, "{\"data\":1,\"success\":true}");
  // Only Content-Type is left: an answer that is never compressed gets no Vary either.
  EXPECT_EQ(response.headers.size(), 1u);
}

}  // namespace
}  // namespace bv::api
