#pragma once
// Finds where one HTTP/1.1 response ends in a growing buffer: a head, then a
// body framed by Content-Length or by chunked coding (the node exporter
// sends chunked answers). Enough for measuring, not a general client.

#include <cstddef>
#include <string_view>

namespace bvbench {

class ResponseParser {
 public:
  enum class Outcome { NeedMore, Complete, Malformed };

  // `received` holds every byte of this response seen so far (and maybe
  // more); called again with the grown buffer after each read.
  Outcome feed(std::string_view received);

  int status() const { return status_; }
  bool closeAfter() const { return closeAfter_; }
  // Bytes of `received` that belong to the complete response.
  size_t consumed() const { return consumed_; }

 private:
  Outcome parseHead(std::string_view received);
  Outcome parseChunks(std::string_view received);

  bool headDone_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  int status_ = 0;
  size_t bodyStart_ = 0;
  size_t contentLength_ = 0;
  size_t chunkAt_ = 0;  // where the next chunk-size line begins
  size_t consumed_ = 0;
};

}  // namespace bvbench
