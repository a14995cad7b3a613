#include "json/writer.hpp"
namespace bv::json {
std::string write(const Value& value) { std::string out; writeTo(out, value); return out; }
void writeTo(std::string& out, const Value&) { out += "null"; }
void writeString(std::string& out, std::string_view text) { out += '"'; out += text; out += '"'; }
}  // namespace bv::json
