#pragma once
// The node tree of the first YAML document of a text, as libyaml reads it.
// Aliases are kept as nodes that point at their anchored node.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace bv::startup::yaml {

enum class NodeKind { Scalar, Sequence, Mapping, Alias };

struct Node {
  NodeKind kind = NodeKind::Scalar;
  int line = 0;              // 1-based line on which the node begins
  std::string value;         // scalar text; anchor name for an alias
  std::string tag;           // explicit tag, fully resolved; empty when none
  bool plainImplicit = false;  // a plain scalar without a tag
  std::vector<std::size_t> children;  // mapping: key, value, key, value, ...
  std::size_t target = 0;    // alias: index of the anchored node
};

struct Document {
  std::vector<Node> nodes;  // indices into this vector link the tree
  std::size_t root = 0;
};

// nullopt when the text holds no document (empty, or only comments).
// Errors: "yaml: line N: <libyaml's description>" for syntax errors,
// "yaml: unknown anchor '<name>' referenced" for an alias without anchor.
Result<std::optional<Document>> parseFirstDocument(std::string_view text);

}  // namespace bv::startup::yaml
