// The command line: arguments are the input cut at NUL bytes.

#include "fuzz_support.hpp"
#include "startup/options.hpp"
#include "startup/quote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  std::string_view text = fuzz::asText(data, size);
  std::vector<std::string> args;
  // The <= lets empty input give one empty argument and a trailing NUL a last empty one. At most
  // 64 arguments are taken.
  for (size_t start = 0; start <= text.size() && args.size() < 64;) {
    // Without a further NUL find gives npos, and min turns that into the end of the text; start
    // then passes the size and the loop ends.
    size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  startup::ParseOutcome outcome = startup::parseOptions(args);
  fuzz::require(outcome.end != startup::ParseEnd::Failed || !outcome.message.empty(),
                "a failed parse says why");
  for (const std::string& arg : args) {
    std::string quoted = startup::quoteText(arg);
    fuzz::require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
                  "quoted text keeps its quotes");
  }
  return 0;
}
