// What the host's YAML loader (PyYAML's safe loader, YAML 1.1) makes of parsed nodes: the type of
// each node, which tags it accepts, and mappings with their merge keys (`<<`) applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "epg/config/yaml_document.hpp"

namespace epg::config {

// The types the safe loader builds, by standard tag or by the text of an untagged plain scalar.
enum class YamlType {
  kNull,
  kBool,
  kInt,
  kFloat,
  kTimestamp,
  kBinary,
  kStr,
  kMerge,  // a plain `<<`: as a key, the mappings it names are merged into its own
  kSeq,
  kOmap,
  kPairs,
  kMap,
  kSet,
  kOther,  // any other tag: the safe loader refuses it
};

// A node the loader would refuse: what() says why, mark() where the node starts.
class YamlContentError : public std::runtime_error {
 public:
  YamlContentError(const std::string& message, const YamlMark& mark)
      : std::runtime_error(message), mark_(mark) {}
  const YamlMark& mark() const noexcept { return mark_; }

 private:
  YamlMark mark_;
};

YamlType type_of(const YamlNode& node);

// Checks every node under root once, as the safe loader would construct it: a tag that is not
// one of its standard tags, a standard tag on the wrong kind of node or over a text it cannot
// read (`!!int abc`), and a merge key whose value is not a mapping or a sequence of mappings
// throw YamlContentError.
void check_loadable(const YamlNode& root);

// True for a scalar the loader reads as text.
bool is_string(const YamlNode& node);

// The boolean of a bool node; nothing for any other node.
std::optional<bool> bool_of(const YamlNode& node);

// The value of an int node that fits; nothing for any other node.
std::optional<std::int64_t> int_of(const YamlNode& node);

// The bytes a `!!binary` node stands for (base64, white space ignored); nothing when the text is
// not base64.
std::optional<std::string> binary_of(const YamlNode& node);

// A short flow-style rendering of a node for messages, cut to 80 bytes (between characters).
// Recursive and shared nodes cost no more than the length allows.
std::string describe(const YamlNode& node);

using YamlPairs = std::vector<std::pair<const YamlNode*, const YamlNode*>>;

// The pairs of a mapping as the loader builds it, in file order: the merged ones first, each key
// once, a key written in the mapping winning over a merged one, and of the mappings one merge key
// names, the earlier winning. Keys are told apart by describe(). A key written twice in the
// mapping itself (or in one it merges) throws YamlDuplicateKey.
class YamlDuplicateKey : public std::runtime_error {
 public:
  YamlDuplicateKey(const std::string& key, const YamlMark& mark)
      : std::runtime_error(key), mark_(mark) {}
  const YamlMark& mark() const noexcept { return mark_; }

 private:
  YamlMark mark_;
};

YamlPairs merged_pairs(const YamlNode& mapping);

}  // namespace epg::config
