/*
 * Finds the end of a response by looking at the same growing buffer again on each feed. The head
 * is parsed once, when its empty line has arrived; after that the body's end comes from a length
 * or from walking the chunks. The positions kept between calls are offsets from the buffer's
 * start, so the buffer may move but must keep beginning at the response's first byte. Nothing
 * resets the fields, so each response needs a fresh parser.
 */
#include "load/response_parser.hpp"

#include <strings.h>

#include <charconv>
#include <string>

namespace bvbench {
namespace {

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

template <class T>
bool readNumber(std::string_view text, T& value, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

ResponseParser::Outcome ResponseParser::feed(std::string_view received) {
  if (!headDone_) {
    Outcome head = parseHead(received);
    if (head != Outcome::Complete) return head;
  }
  if (chunked_) return parseChunks(received);
  // With no Content-Length the length stays 0, and the response ends with its head.
  if (received.size() < bodyStart_ + contentLength_) return Outcome::NeedMore;
  consumed_ = bodyStart_ + contentLength_;
  return Outcome::Complete;
}

ResponseParser::Outcome ResponseParser::parseHead(std::string_view received) {
  size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) return Outcome::NeedMore;
  // Keeps the last header's line end, so the search for "\r\n" in the loop below finds one for
  // each line.
  std::string_view head = received.substr(0, end + 2);
  // "HTTP/1.1 200 OK"
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return Outcome::Malformed;
  if (!readNumber(head.substr(9, 3), status_)) return Outcome::Malformed;
  // The version sets the default, which a Connection header may then override.
  closeAfter_ = head.starts_with("HTTP/1.0");
  size_t line = head.find("\r\n") + 2;
  while (line < head.size()) {
    size_t next = head.find("\r\n", line);
    std::string_view field = head.substr(line, next - line);
    size_t colon = field.find(':');
    // A field without a colon gets an empty value and matches no branch, as the prefixes below
    // include the colon.
    std::string_view value = colon == std::string_view::npos ? "" : trim(field.substr(colon + 1));
    if (startsWithIgnoreCase(field, "content-length:")) {
      if (!readNumber(value, contentLength_)) return Outcome::Malformed;
    } else if (startsWithIgnoreCase(field, "transfer-encoding:")) {
      chunked_ = startsWithIgnoreCase(value, "chunked");
    } else if (startsWithIgnoreCase(field, "connection:")) {
      closeAfter_ = startsWithIgnoreCase(value, "close");
    }
    line = next + 2;
  }
  headDone_ = true;
  bodyStart_ = end + 4;
  chunkAt_ = bodyStart_;
  return Outcome::Complete;
}

ResponseParser::Outcome ResponseParser::parseChunks(std::string_view received) {
  for (;;) {
    size_t lineEnd = received.find("\r\n", chunkAt_);
    if (lineEnd == std::string_view::npos) return Outcome::NeedMore;
    std::string_view sizeText = received.substr(chunkAt_, lineEnd - chunkAt_);
    // Drops a chunk extension: "1a;x=y" is read as hex 1a, 26 bytes.
    sizeText = sizeText.substr(0, sizeText.find(';'));
    size_t size = 0;
    if (!readNumber(trim(sizeText), size, 16)) return Outcome::Malformed;
    if (size == 0) {
      // No trailers expected: the last chunk is followed by one empty line.
      if (received.size() < lineEnd + 4) return Outcome::NeedMore;
      consumed_ = lineEnd + 4;
      return Outcome::Complete;
    }
    // Line end, data, line end: with "5" at offset 100, lineEnd is 101 and the next size line
    // starts at 110.
    size_t next = lineEnd + 2 + size + 2;
    if (received.size() < next) return Outcome::NeedMore;
    // Moves on after a whole chunk, so a later feed resumes at the unfinished one.
    chunkAt_ = next;
  }
}

}  // namespace bvbench
