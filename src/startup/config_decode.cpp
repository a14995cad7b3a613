/*
 * Decodes the agent's YAML configuration over a record the caller has already filled. The text is
 * parsed into a document whose nodes refer to one another by index; the decoder walks its
 * mappings, picks a field by key name and converts the value by what its scalar means. Two kinds
 * of failure run side by side: wrong types and bad values are collected, so that one run reports
 * them all, while a bad merge returns a Status that ends the walk at once. The work is done on a
 * copy, so the caller's record changes only when everything decoded.
 */
#include <string>
#include <vector>

#include "metrics/mount_filter.hpp"
#include "nettest/target_rule.hpp"
#include "startup/config_file.hpp"
#include "startup/yaml_document.hpp"
#include "startup/yaml_scalar.hpp"

namespace bv::startup {
namespace {

using yaml::Document;
using yaml::Node;
using yaml::NodeKind;

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// Plain untagged scalars, and those tagged with a standard non-string type,
// are typed by their text; quoted, block and otherwise tagged ones are strings.
bool typedByText(const Node& node) {
  if (node.plainImplicit) return true;
  for (std::string_view type : {"int", "float", "bool", "null"}) {
    // Length, prefix and suffix together amount to an exact match, without building the full tag
    // as a string.
    if (node.tag.size() == kStandardTagPrefix.size() + type.size() &&
        node.tag.starts_with(kStandardTagPrefix) && node.tag.ends_with(type)) {
      return true;
    }
  }
  return false;
}

// A quoted "<<" is an ordinary key, unless it carries the merge tag.
bool isMergeKey(const Node& node) {
  return node.kind == NodeKind::Scalar && node.value == "<<" &&
         (node.plainImplicit || node.tag == "tag:yaml.org,2002:merge");
}

class Decoder {
 public:
  explicit Decoder(const Document& document)
      : document_(document), decoding_(document.nodes.size(), false) {}

  Status decodeRoot(CONF& conf) {
    const Node& root = follow(document_.root);
    if (root.kind == NodeKind::Mapping) {
      // Only errors that end the walk come back here; the collected ones are turned into a Status
      // at the end.
      if (auto status = decodeMapping(root, conf); !status.ok()) return status;
    } else if (root.kind == NodeKind::Sequence) {
      typeError(root, "!!seq", "CONF");
    } else {
      yaml::ScalarMeaning meaning = yaml::resolveScalar(root.value, typedByText(root));
      if (meaning.tag == "!!null") {
        conf = CONF{};  // every field zero or empty, the port too
        conf.Port = 0;
      } else {
        typeError(root, meaning.tag, "CONF");
      }
    }
    return collectedErrors();
  }

 private:
  const Node& node(std::size_t index) const { return document_.nodes[index]; }

  // One step is enough, because YAML allows no anchor on an alias.
  const Node& follow(std::size_t index) const {
    const Node& found = node(index);
    return found.kind == NodeKind::Alias ? node(found.target) : found;
  }

  // Works only for a reference into document_.nodes, as node and follow return. The index of a
  // copied Node would be meaningless, so nodes are passed on by reference.
  std::size_t indexOf(const Node& found) const {
    return static_cast<std::size_t>(&found - document_.nodes.data());
  }

  // Record is CONF, TLSConf or NetworkTestsConf: the `tls` and
  // `network_tests` mappings follow the top level's rules (merge keys,
  // unknown keys ignored, the last of a repeated key).
  template <class Record>
  Status decodeMapping(const Node& mapping, Record& record) {
    const std::size_t self = indexOf(mapping);
    decoding_[self] = true;
    Status status = decodeEntries(mapping, record);
    // Unmarked once its entries are read, on failure too, so that the same mapping can be merged
    // again in another place.
    decoding_[self] = false;
    return status;
  }

  template <class Record>
  Status decodeEntries(const Node& mapping, Record& record) {
    // Children alternate key and value. Testing i + 1 rather than subtracting from the size keeps
    // an empty mapping from wrapping round.
    for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
      const std::size_t value = mapping.children[i + 1];
      // Tested before the key is read as a string. Entries take effect in document order, so a key
      // written after a merge replaces the merged value.
      if (isMergeKey(node(mapping.children[i]))) {
        if (auto status = merge(node(value), record); !status.ok()) return status;
        continue;
      }
      std::string name;
      // A key that is itself a sequence or mapping has just been recorded as a type error, and its
      // value is skipped. A null key gives an empty name, which matches no field.
      if (!decodeString(mapping.children[i], name)) continue;
      if (auto status = decodeField(name, value, record); !status.ok()) return status;
    }
    return okStatus();
  }

  // The overload is chosen by the record's type, which lets decodeEntries serve all three records.
  // Scalar fields report through errors_, while the nested mappings return a Status because a
  // merge inside them can end the walk. A new nested field must return its Status too, or that
  // error is lost.
  Status decodeField(const std::string& name, std::size_t value, CONF& conf) {
    if (name == "mode") decodeInt(value, conf.Mode);
    if (name == "key") decodeString(value, conf.Key);
    if (name == "port") decodeInt(value, conf.Port);
    if (name == "metrics") decodeBool(value, conf.Metrics);
    if (name == "metrics_mount_points_exclude") {
      decodePattern(value, conf.MetricsMountPointsExclude);
    }
    if (name == "tls") return decodeTls(value, conf.Tls);
    if (name == "network_tests") return decodeNetworkTests(value, conf.NetworkTests);
    return okStatus();
  }

  Status decodeField(const std::string& name, std::size_t value, NetworkTestsConf& tests) {
    if (name == "mtr") decodeBool(value, tests.Mtr);
    if (name == "iperf3") decodeBool(value, tests.Iperf3);
    if (name == "targets") decodeTargets(value, tests.Targets);
    return okStatus();
  }

  Status decodeField(const std::string& name, std::size_t value, TLSConf& tls) {
    if (name == "cert_file") decodeString(value, tls.CertFile);
    if (name == "key_file") decodeString(value, tls.KeyFile);
    if (name == "client_ca_file") decodeString(value, tls.ClientCaFile);
    return okStatus();
  }

  // A null `tls` turns TLS off, as a null value empties any other key.
  Status decodeTls(std::size_t index, std::optional<TLSConf>& tls) {
    const Node& value = follow(index);
    if (value.kind == NodeKind::Mapping) {
      // An existing record is kept and written over. When a merged mapping gives `cert_file` and a
      // later `tls` only `key_file`, both end up set.
      if (!tls) tls.emplace();
      return decodeMapping(value, *tls);
    }
    if (value.kind == NodeKind::Sequence) {
      typeError(value, "!!seq", "TLSConf");
      return okStatus();
    }
    yaml::ScalarMeaning meaning = yaml::resolveScalar(value.value, typedByText(value));
    if (meaning.tag == "!!null") {
      tls.reset();
    } else {
      typeError(value, meaning.tag, "TLSConf");
    }
    return okStatus();
  }

  // A null `network_tests` turns the tests off again.
  Status decodeNetworkTests(std::size_t index, NetworkTestsConf& tests) {
    const Node& value = follow(index);
    // As with `tls`, only the keys present are written; the other fields keep what they had.
    if (value.kind == NodeKind::Mapping) return decodeMapping(value, tests);
    if (value.kind == NodeKind::Sequence) {
      typeError(value, "!!seq", "NetworkTestsConf");
      return okStatus();
    }
    yaml::ScalarMeaning meaning = yaml::resolveScalar(value.value, typedByText(value));
    if (meaning.tag == "!!null") {
      tests = NetworkTestsConf{};
    } else {
      typeError(value, meaning.tag, "NetworkTestsConf");
    }
    return okStatus();
  }

  // A sequence of networks; null takes the list away (any public target).
  void decodeTargets(std::size_t index, std::optional<std::vector<IpNetwork>>& targets) {
    const Node& value = follow(index);
    if (value.kind == NodeKind::Scalar) {
      yaml::ScalarMeaning meaning = yaml::resolveScalar(value.value, typedByText(value));
      if (meaning.tag == "!!null") {
        // Null and an empty sequence differ: null removes the list, so the default rule applies,
        // while an empty sequence sets a list that allows no target.
        targets.reset();
      } else {
        typeError(value, meaning.tag, "[]string");
      }
      return;
    }
    if (value.kind == NodeKind::Mapping) {
      typeError(value, "!!map", "[]string");
      return;
    }
    std::vector<IpNetwork> networks;
    for (std::size_t child : value.children) {
      std::string text;
      // A bad item is recorded and the loop goes on, so one run names every bad network. A null
      // item becomes an empty text, which parseNetwork refuses.
      if (!decodeString(child, text)) continue;
      auto network = nettest::parseNetwork(text);
      if (network) {
        networks.push_back(*network);
      } else {
        errors_.push_back("line " + std::to_string(follow(child).line) +
                          ": network_tests.targets: " + network.error().message);
      }
    }
    // The list is replaced, not added to: networks from a merged mapping do not survive a later
    // `targets` sequence.
    targets = std::move(networks);
  }

  // "<<" takes a mapping, an alias of one, or a sequence of those; earlier
  // mappings of a sequence win, so they are applied last.
  template <class Record>
  Status merge(const Node& value, Record& conf) {
    if (value.kind == NodeKind::Sequence) {
      // With port 1 in the first mapping and 2 in the second, the second is applied first and the
      // first then writes 1 over it.
      for (auto it = value.children.rbegin(); it != value.children.rend(); ++it) {
        if (auto status = mergeOne(node(*it), conf); !status.ok()) return status;
      }
      return okStatus();
    }
    return mergeOne(value, conf);
  }

  template <class Record>
  Status mergeOne(const Node& value, Record& conf) {
    // The alias itself is kept in `value` because the message below names the anchor from it.
    const Node& mapping = value.kind == NodeKind::Alias ? node(value.target) : value;
    if (mapping.kind != NodeKind::Mapping) {
      return Error{"yaml: map merge requires map or sequence of maps as the value"};
    }
    if (decoding_[indexOf(mapping)]) {
      return Error{"yaml: anchor '" + value.value + "' value contains itself"};
    }
    return decodeMapping(mapping, conf);
  }

  // True for a scalar; for a sequence or mapping, a type error against
  // `target` and false.
  bool isScalarFor(const Node& value, std::string_view target) {
    if (value.kind == NodeKind::Scalar) return true;
    typeError(value, value.kind == NodeKind::Sequence ? "!!seq" : "!!map", target);
    return false;
  }

  // After a type error the field keeps its earlier value. That does not reach the caller, because
  // the recorded error makes decodeConfig drop the copy. The other scalar decoders rely on this
  // too.
  void decodeInt(std::size_t index, std::int32_t& out) {
    const Node& value = follow(index);
    if (!isScalarFor(value, "int")) return;
    yaml::ScalarMeaning meaning = yaml::resolveScalar(value.value, typedByText(value));
    if (meaning.tag == "!!null") {
      out = 0;
    } else if (meaning.int32 && (meaning.tag == "!!int" || meaning.tag == "!!float")) {
      out = *meaning.int32;
    } else {
      typeError(value, meaning.tag, "int");
    }
  }

  void decodeBool(std::size_t index, bool& out) {
    const Node& value = follow(index);
    if (!isScalarFor(value, "bool")) return;
    yaml::ScalarMeaning meaning = yaml::resolveScalar(value.value, typedByText(value));
    if (meaning.tag == "!!null") {
      out = false;
    } else if (meaning.tag == "!!bool") {
      out = yaml::boolTrue(value.value);
    } else {
      typeError(value, meaning.tag, "bool");
    }
  }

  // Any scalar is stored as written; false after a type error.
  bool decodeString(std::size_t index, std::string& out) {
    const Node& value = follow(index);
    if (!isScalarFor(value, "string")) return false;
    // The meaning is asked only to find null. An unquoted 123 is stored as those three characters,
    // and a quoted "null" is an ordinary string.
    if (yaml::resolveScalar(value.value, typedByText(value)).tag == "!!null") {
      out.clear();
    } else {
      out = value.value;
    }
    return true;
  }

  // A string that must compile as a regular expression; a pattern that
  // doesn't is an error beside the type errors, so the agent never starts
  // with a filter other than the one written.
  void decodePattern(std::size_t index, std::string& out) {
    std::string pattern;
    if (!decodeString(index, pattern)) return;
    // Compiled here only as a check; the configuration keeps the pattern's text. The field is
    // written after the check has passed.
    if (auto compiled = metrics::MountPointFilter::compile(pattern); !compiled) {
      const Node& value = follow(index);
      errors_.push_back("line " + std::to_string(value.line) + ": cannot compile" + shown(value) +
                        " as a regular expression: " + compiled.error().message);
      return;
    }
    out = std::move(pattern);
  }

  // Long values are cut to keep the message on one readable line.
  static std::string shown(const Node& value) {
    if (value.kind != NodeKind::Scalar) return "";
    // Eleven bytes or more become the first seven and three dots, so "abcdefghijk" shows as
    // "abcdefg...", while ten bytes are shown whole.
    return " `" + (value.value.size() > 10 ? value.value.substr(0, 7) + "..." : value.value) + "`";
  }

  void typeError(const Node& value, std::string_view tag, std::string_view target) {
    errors_.push_back("line " + std::to_string(value.line) + ": cannot unmarshal " +
                      std::string(tag) + shown(value) + " into " + std::string(target));
  }

  Status collectedErrors() const {
    if (errors_.empty()) return okStatus();
    std::string text = "yaml: unmarshal errors:";
    // Errors come in the order they were found, each on its own indented line below the heading.
    for (const std::string& error : errors_) text.append("\n  ").append(error);
    return Error{std::move(text)};
  }

  // Held by reference, so the document must outlive the decoder, as it does in decodeConfig.
  const Document& document_;
  std::vector<bool> decoding_;  // mappings under way, against merge cycles
  std::vector<std::string> errors_;
};

}  // namespace

Status decodeConfig(std::string_view text, CONF& conf) {
  auto document = yaml::parseFirstDocument(text);
  if (!document.ok()) return document.error();
  // With no document the caller's values stand. A document that is null is another case:
  // decodeRoot empties the record.
  if (!document->has_value()) return okStatus();
  // Starting from the caller's values is what makes them the defaults: a key missing from the file
  // leaves its field as it was.
  CONF decoded = conf;
  if (auto status = Decoder(**document).decodeRoot(decoded); !status.ok()) return status;
  conf = std::move(decoded);
  return okStatus();
}

}  // namespace bv::startup
