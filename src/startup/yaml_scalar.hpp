#pragma once
// What a YAML scalar means: its type by the YAML 1.1 rules for plain text,
// and, where it is a number, its value as a 32-bit integer.

#include <cstdint>
#include <optional>
#include <string_view>

namespace bv::startup::yaml {

struct ScalarMeaning {
  std::string_view tag;  // short form: "!!null", "!!bool", "!!int", "!!float", "!!str", "!!merge"
  // Set for an integer that fits, or a finite float whose value cut toward
  // zero fits.
  std::optional<std::int32_t> int32;
};

// `typedByText`: the scalar was plain and untagged, or tagged with a
// standard non-string type; otherwise it is a string whatever it says.
ScalarMeaning resolveScalar(std::string_view text, bool typedByText);

// For a text that resolves to "!!bool": whether it means true ("yes", "on"...).
bool boolTrue(std::string_view text);

}  // namespace bv::startup::yaml
