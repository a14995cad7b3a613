#pragma once
// The JSON value tree that answers are built from. Doubles and integers are
// distinct kinds because they are written differently. Objects keep their
// members sorted by key bytes (std::string compares as unsigned bytes);
// Records keep the declared order of a fixed record.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace bv::json {

struct Value;

struct Null {};
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;
struct Record {
  std::vector<std::pair<std::string, Value>> members;
  Record& add(std::string key, Value value);
};

struct Value {
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object, Record>
      data;

  Value() = default;
  Value(Null) {}
  Value(bool b) : data(b) {}
  Value(std::int32_t i) : data(std::int64_t{i}) {}
  Value(std::int64_t i) : data(i) {}
  Value(std::uint64_t u) : data(u) {}
  Value(double d) : data(d) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}
  Value(Record r) : data(std::move(r)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(data); }
  template <class T>
  T& as() { return std::get<T>(data); }
  template <class T>
  const T& as() const { return std::get<T>(data); }
};

inline Record& Record::add(std::string key, Value value) {
  members.emplace_back(std::move(key), std::move(value));
  return *this;
}

}  // namespace bv::json
