// The JSON reader, on text from a peer: it never crashes, and what it
// accepts the writer writes back into text that reads as the same tree.
// A string that is not valid UTF-8 would come back changed by the
// writer's replacement characters: the same check catches it.

#include <cmath>

#include "fuzz_support.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using namespace bv;
using json::Value;

bool sameTree(const Value& a, const Value& b);

bool sameArray(const json::Array& a, const json::Array& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameTree(a[i], b[i])) return false;
  }
  return true;
}

bool sameObject(const json::Object& a, const json::Object& b) {
  if (a.size() != b.size()) return false;
  for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
    if (left->first != right->first || !sameTree(left->second, right->second)) return false;
  }
  return true;
}

// The writer writes -0.0 as 0 (an integer on reading), and a double that
// holds an integer without a fraction: numbers compare by value.
bool sameNumber(const Value& a, const Value& b) {
  if (a.is<double>() || b.is<double>()) return json::asDouble(a) == json::asDouble(b);
  if (a.is<std::int64_t>() && b.is<std::int64_t>())
    return a.as<std::int64_t>() == b.as<std::int64_t>();
  if (a.is<std::uint64_t>() && b.is<std::uint64_t>()) {
    return a.as<std::uint64_t>() == b.as<std::uint64_t>();
  }
  return false;
}

bool sameTree(const Value& a, const Value& b) {
  if (json::asDouble(a) && json::asDouble(b)) return sameNumber(a, b);
  if (a.data.index() != b.data.index()) return false;
  if (a.is<json::Array>()) return sameArray(a.as<json::Array>(), b.as<json::Array>());
  if (a.is<json::Object>()) return sameObject(a.as<json::Object>(), b.as<json::Object>());
  if (a.is<std::string>()) return a.as<std::string>() == b.as<std::string>();
  if (a.is<bool>()) return a.as<bool>() == b.as<bool>();
  return a.is<json::Null>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<Value> first = json::read(fuzz::asText(data, size));
  if (!first) return 0;
  std::string written = json::write(*first);
  Result<Value> second = json::read(written);
  fuzz::require(second.ok(), "what the writer writes reads again");
  fuzz::require(sameTree(*first, *second), "the tree survives writing and reading");
  // -0.0 is written "-0" and reads back as the integer 0: the text settles
  // after one round.
  std::string again = json::write(*second);
  fuzz::require(json::write(*json::read(again)) == again, "writing settles after one round");
  return 0;
}
