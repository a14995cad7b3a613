/*
 * Builds a node tree from libyaml's event stream, up to the end of the first document. Each event
 * is pulled into a fresh handle and passed to the builder, which appends new nodes to one flat
 * vector and links them to the innermost open collection. For "a: [1, 2]" the mapping is node 0,
 * "a" is 1, the sequence is 2 and its items are 3 and 4; node 0 lists 1 and 2, node 2 lists 3 and
 * 4. The handles release libyaml's memory on success and error alike.
 */
#include "startup/yaml_document.hpp"

#include <yaml.h>

#include <map>

namespace bv::startup::yaml {
namespace {

// Owns the libyaml parser. libyaml reads the input in place, so the text passed in must outlive
// this object. Copying is off because two copies would free the same buffers.
class ParserHandle {
 public:
  explicit ParserHandle(std::string_view text) {
    ready_ = ::yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      ::yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
  }
  ~ParserHandle() {
    if (ready_) ::yaml_parser_delete(&parser_);
  }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;

  bool ready() const { return ready_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ready_ = false;
};

// Holds one event and frees it on destruction. Use a fresh object for each event: a second call to
// next would overwrite the first event's pointers without freeing them.
class EventHandle {
 public:
  EventHandle() = default;
  ~EventHandle() {
    if (filled_) ::yaml_event_delete(&event_);
  }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;

  bool next(yaml_parser_t* parser) {
    filled_ = ::yaml_parser_parse(parser, &event_) != 0;
    return filled_;
  }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

Error syntaxError(const yaml_parser_t& parser) {
  std::string text = "yaml: ";
  // Reader errors (bad encoding) carry an offset, not a line.
  if (parser.error == YAML_SCANNER_ERROR || parser.error == YAML_PARSER_ERROR) {
    // libyaml counts lines from 0.
    text += "line " + std::to_string(parser.problem_mark.line + 1) + ": ";
  }
  text += parser.problem != nullptr ? parser.problem : "unknown problem parsing YAML content";
  return Error{std::move(text)};
}

std::string textOf(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// Events must arrive in stream order, since the open collections are tracked as a stack and a
// node's parent is whichever is on top.
class TreeBuilder {
 public:
  // Returns an error text for an event that can't be placed, else nothing.
  std::optional<Error> add(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT: return addScalar(event);
      case YAML_ALIAS_EVENT: return addAlias(event);
      case YAML_SEQUENCE_START_EVENT:
        open(NodeKind::Sequence, event, event.data.sequence_start.anchor, event.data.sequence_start.tag);
        return std::nullopt;
      case YAML_MAPPING_START_EVENT:
        open(NodeKind::Mapping, event, event.data.mapping_start.anchor, event.data.mapping_start.tag);
        return std::nullopt;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open_.empty()) open_.pop_back();
        return std::nullopt;
      default: return std::nullopt;
    }
  }

  bool hasRoot() const { return !document_.nodes.empty(); }
  Document take() { return std::move(document_); }

 private:
  // Links are indices rather than pointers because appending may move the nodes in memory. With no
  // collection open the node becomes the root; in a mapping, keys and values simply alternate in
  // the child list.
  std::size_t place(Node node, const yaml_char_t* anchor) {
    std::size_t index = document_.nodes.size();
    document_.nodes.push_back(std::move(node));
    if (open_.empty()) {
      document_.root = index;
    } else {
      document_.nodes[open_.back()].children.push_back(index);
    }
    // Registered before the children, so a later anchor of the same name
    // takes over only from its own position on.
    if (anchor != nullptr) anchors_[textOf(anchor)] = index;
    return index;
  }

  void open(NodeKind kind, const yaml_event_t& event, const yaml_char_t* anchor, const yaml_char_t* tag) {
    Node node;
    node.kind = kind;
    node.line = static_cast<int>(event.start_mark.line) + 1;
    node.tag = textOf(tag);
    // Pushed only after placing, or the collection would be linked as its own child.
    open_.push_back(place(std::move(node), anchor));
  }

  std::optional<Error> addScalar(const yaml_event_t& event) {
    const auto& scalar = event.data.scalar;
    Node node;
    node.kind = NodeKind::Scalar;
    node.line = static_cast<int>(event.start_mark.line) + 1;
    // The length is passed because a scalar may contain a zero byte, which would cut a C string
    // short.
    node.value.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
    node.tag = textOf(scalar.tag);
    node.plainImplicit = scalar.plain_implicit != 0;
    place(std::move(node), scalar.anchor);
    return std::nullopt;
  }

  std::optional<Error> addAlias(const yaml_event_t& event) {
    std::string name = textOf(event.data.alias.anchor);
    auto found = anchors_.find(name);
    if (found == anchors_.end()) return Error{"yaml: unknown anchor '" + name + "' referenced"};
    Node node;
    node.kind = NodeKind::Alias;
    node.line = static_cast<int>(event.start_mark.line) + 1;
    node.value = std::move(name);
    // The target may be a collection still being read: in "&a [*a]" the alias is node 1 and points
    // at node 0, so following targets can lead in a circle.
    node.target = found->second;
    place(std::move(node), nullptr);
    return std::nullopt;
  }

  Document document_;
  std::vector<std::size_t> open_;  // collections not yet closed, innermost last
  std::map<std::string, std::size_t> anchors_;
};

}  // namespace

Result<std::optional<Document>> parseFirstDocument(std::string_view text) {
  ParserHandle parser(text);
  if (!parser.ready()) return Error{"yaml: unknown problem parsing YAML content"};
  TreeBuilder builder;
  bool inDocument = false;
  for (;;) {
    EventHandle event;
    if (!event.next(parser.get())) return syntaxError(*parser.get());
    const yaml_event_type_t type = event.get().type;
    if (type == YAML_STREAM_END_EVENT) break;
    if (type == YAML_DOCUMENT_START_EVENT) inDocument = true;
    if (type == YAML_DOCUMENT_END_EVENT) break;  // later documents are not read
    // Skips the stream start event that precedes any document.
    if (!inDocument) continue;
    if (auto error = builder.add(event.get())) return *error;
  }
  // A bare "---" still yields an empty scalar, so such a text has a root and counts as a document.
  if (!builder.hasRoot()) return std::optional<Document>{};
  return std::optional<Document>{builder.take()};
}

}  // namespace bv::startup::yaml
