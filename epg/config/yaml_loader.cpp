/*
 * Gives parsed nodes their YAML types, checks that a tree can be loaded and reads values out of
 * it. type_of is the base: an explicit tag decides, otherwise the shape and text of the node do.
 * check_loadable belongs first, as it throws on unknown or ill-fitting tags and on bad merge
 * values; after it, merged_pairs reads a mapping with `<<` applied and the typed readers take the
 * scalars. describe renders a node for messages and also supplies the text by which keys are
 * compared.
 */
#include "epg/config/yaml_loader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epg/config/yaml_scalars.hpp"
#include "epg/core/utf8.hpp"

namespace epg::config {
namespace {

constexpr std::string_view kStandardPrefix = "tag:yaml.org,2002:";

// The merge tag is not in the table, so writing it out explicitly gives kOther, which check_tag
// refuses; a merge key has to be a plain, untagged `<<`.
YamlType standard_type(std::string_view name) {
  static const std::map<std::string_view, YamlType> types = {{"null", YamlType::kNull},
                                                             {"bool", YamlType::kBool},
                                                             {"int", YamlType::kInt},
                                                             {"float", YamlType::kFloat},
                                                             {"timestamp", YamlType::kTimestamp},
                                                             {"binary", YamlType::kBinary},
                                                             {"str", YamlType::kStr},
                                                             {"seq", YamlType::kSeq},
                                                             {"omap", YamlType::kOmap},
                                                             {"pairs", YamlType::kPairs},
                                                             {"map", YamlType::kMap},
                                                             {"set", YamlType::kSet}};
  const auto found = types.find(name);
  return found == types.end() ? YamlType::kOther : found->second;
}

YamlType plain_type(std::string_view text) {
  switch (resolve_plain_scalar(text)) {
    case PlainScalarType::kNull:
      return YamlType::kNull;
    case PlainScalarType::kBool:
      return YamlType::kBool;
    case PlainScalarType::kInt:
      return YamlType::kInt;
    case PlainScalarType::kFloat:
      return YamlType::kFloat;
    case PlainScalarType::kString:
      break;
  }
  if (is_timestamp(text)) return YamlType::kTimestamp;
  if (text == "<<") return YamlType::kMerge;
  return YamlType::kStr;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

const char* kind_name(YamlNode::Kind kind) {
  switch (kind) {
    case YamlNode::Kind::kScalar:
      return "a scalar";
    case YamlNode::Kind::kSequence:
      return "a sequence";
    case YamlNode::Kind::kMapping:
      return "a mapping";
  }
  return "a node";
}

// The kind of node a standard tag needs.
YamlNode::Kind kind_for(YamlType type) {
  switch (type) {
    case YamlType::kSeq:
    case YamlType::kOmap:
    case YamlType::kPairs:
      return YamlNode::Kind::kSequence;
    case YamlType::kMap:
    case YamlType::kSet:
      return YamlNode::Kind::kMapping;
    default:
      return YamlNode::Kind::kScalar;
  }
}

// Whether the loader can build a value of type from a tagged scalar's text.
bool readable_as(YamlType type, const YamlNode& node) {
  const std::string_view text = node.text;
  // Types without a case here accept whatever text they carry: `!!null abc` passes.
  switch (type) {
    case YamlType::kBool: {
      const std::string word = lower(text);
      return word == "yes" || word == "no" || word == "true" || word == "false" || word == "on" ||
             word == "off";
    }
    case YamlType::kInt:
      return resolve_plain_scalar(text) == PlainScalarType::kInt;
    case YamlType::kFloat: {
      const PlainScalarType plain = resolve_plain_scalar(lower(text));
      return plain == PlainScalarType::kInt || plain == PlainScalarType::kFloat;
    }
    case YamlType::kTimestamp:
      return is_timestamp(text);
    case YamlType::kBinary:
      return binary_of(node).has_value();
    default:
      return true;
  }
}

[[noreturn]] void refuse(const YamlNode& node, const std::string& why) {
  throw YamlContentError("tag '" + node.tag + "' " + why, node.start);
}

void check_tag(const YamlNode& node) {
  const YamlType type = type_of(node);
  if (type == YamlType::kOther) refuse(node, "is not allowed");
  // Without an explicit tag the type was derived from the node itself, so the two cannot disagree.
  if (node.tag.empty() || node.tag == "!") return;
  if (kind_for(type) != node.kind) {
    refuse(node,
           std::string("needs ") + kind_name(kind_for(type)) + ", not " + kind_name(node.kind));
  }
  if (node.kind == YamlNode::Kind::kScalar && !readable_as(type, node)) {
    refuse(node, "does not fit " + describe(node));
  }
  if (type == YamlType::kOmap || type == YamlType::kPairs) {
    for (const YamlNode* element : node.items) {
      if (element->kind != YamlNode::Kind::kMapping || element->items.size() != 2) {
        refuse(node, "needs a sequence of one-key mappings");
      }
    }
  }
}

// An empty sequence passes, since all_of holds for no elements, and it merges nothing.
void check_merge_value(const YamlNode& value) {
  bool fine = value.kind == YamlNode::Kind::kMapping;
  if (value.kind == YamlNode::Kind::kSequence) {
    fine = std::all_of(value.items.begin(), value.items.end(), [](const YamlNode* element) {
      return element->kind == YamlNode::Kind::kMapping;
    });
  }
  if (!fine) {
    throw YamlContentError(
        "'<<' must be a mapping or a sequence of mappings to merge: " + describe(value),
        value.start);
  }
}

void check_node(const YamlNode& node, std::set<const YamlNode*>& seen) {
  // Ends the walk at a node already met: a node that contains itself through an alias would
  // otherwise recurse forever, and a shared node is checked once.
  if (!seen.insert(&node).second) return;
  check_tag(node);
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    const bool is_value = node.kind == YamlNode::Kind::kMapping && i % 2 == 1;
    if (is_value && type_of(*node.items[i - 1]) == YamlType::kMerge) {
      check_merge_value(*node.items[i]);
    }
    check_node(*node.items[i], seen);
  }
}

// The budget bounds both the length and the work, so a recursive alias or an alias bomb cannot
// blow up the message.
void render(const YamlNode& node, std::string& out, std::size_t& budget) {
  auto put = [&](std::string_view s) {
    const std::size_t n = std::min(s.size(), budget);
    out.append(s.substr(0, n));
    budget -= n;
  };
  // Each level of collection spends at least its opening bracket, so `&a [*a]` under describe's
  // budget of 81 writes 81 brackets and stops.
  if (budget == 0) return;
  if (node.kind == YamlNode::Kind::kScalar) {
    put(type_of(node) == YamlType::kNull ? "null" : node.text);
    return;
  }
  const bool mapping = node.kind == YamlNode::Kind::kMapping;
  put(mapping ? "{" : "[");
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    if (budget == 0) return;
    if (i > 0) put(mapping && i % 2 == 1 ? ": " : ", ");
    render(*node.items[i], out, budget);
  }
  put(mapping ? "}" : "]");
}

// Applies merge keys, remembering each mapping's pairs, so that a mapping merged many times
// (through aliases) is worked out once, and refusing a mapping that merges itself.
class Merger {
 public:
  // The returned reference stays valid while results for other mappings are stored, because
  // std::map does not move its entries.
  const YamlPairs& pairs(const YamlNode& mapping) {
    if (const auto done = done_.find(&mapping); done != done_.end()) return done->second;
    // busy_ holds the mappings being worked out at this moment, from the outermost call down to
    // this one. Meeting one of them again means a cycle, as in `&a {<<: *a}`.
    if (!busy_.insert(&mapping).second) {
      throw YamlContentError("'<<' merges a mapping into itself", mapping.start);
    }
    // Each merge is a level of recursion, as in the host's loader.
    if (busy_.size() > kMaxYamlDepth) {
      throw YamlContentError(
          "'<<' merges nested more than " + std::to_string(kMaxYamlDepth) + " deep", mapping.start);
    }
    // Merged and own pairs are kept apart so that own pairs win wherever `<<` stands. For `{a: 1,
    // <<: {a: 2, b: 3}}` merged is a: 2, b: 3 and own is a: 1; joined in that order, last_wins
    // gives a: 1, b: 3.
    YamlPairs merged;
    YamlPairs own;
    std::set<std::string> own_keys;
    for (std::size_t i = 0; i + 1 < mapping.items.size(); i += 2) {
      const YamlNode& key = *mapping.items[i];
      const YamlNode& value = *mapping.items[i + 1];
      if (type_of(key) == YamlType::kMerge) {
        merge(value, merged);
        // `<<` itself does not reach own_keys, so it may occur more than once; a later one
        // overrides an earlier one.
        continue;
      }
      if (!own_keys.insert(describe(key)).second) throw YamlDuplicateKey(describe(key), key.start);
      own.emplace_back(&key, &value);
    }
    merged.insert(merged.end(), own.begin(), own.end());
    busy_.erase(&mapping);
    return done_[&mapping] = last_wins(merged);
  }

 private:
  // The pairs that value (a mapping or a sequence of them) brings, the earlier mapping winning.
  void merge(const YamlNode& value, YamlPairs& into) {
    check_merge_value(value);
    if (value.kind == YamlNode::Kind::kMapping) {
      const YamlPairs& more = pairs(value);
      into.insert(into.end(), more.begin(), more.end());
      return;
    }
    // Walked backwards because last_wins prefers later pairs: `<<: [{a: 1}, {a: 2}]` appends a: 2,
    // then a: 1, so the first mapping wins.
    for (auto element = value.items.rbegin(); element != value.items.rend(); ++element) {
      const YamlPairs& more = pairs(**element);
      into.insert(into.end(), more.begin(), more.end());
    }
  }

  // Each key once, at its first place, with the value of its last.
  static YamlPairs last_wins(const YamlPairs& pairs) {
    YamlPairs out;
    std::map<std::string, std::size_t> place;
    for (const auto& pair : pairs) {
      const auto [at, added] = place.emplace(describe(*pair.first), out.size());
      if (added) {
        out.push_back(pair);
      } else {
        // The value alone changes: the key node, and so its mark, stays that of the first
        // occurrence, which may lie in a merged mapping.
        out[at->second].second = pair.second;
      }
    }
    return out;
  }

  std::map<const YamlNode*, YamlPairs> done_;
  std::set<const YamlNode*> busy_;
};

}  // namespace

// A tag of `!` makes a scalar a string even when it is plain: `! 12` is kStr, while a bare `12`
// goes to plain_type. Quoted scalars without a tag are strings too, so a quoted `<<` is an
// ordinary key.
YamlType type_of(const YamlNode& node) {
  if (node.tag.empty() || node.tag == "!") {
    if (node.kind == YamlNode::Kind::kSequence) return YamlType::kSeq;
    if (node.kind == YamlNode::Kind::kMapping) return YamlType::kMap;
    return node.plain && node.tag.empty() ? plain_type(node.text) : YamlType::kStr;
  }
  if (!node.tag.starts_with(kStandardPrefix)) return YamlType::kOther;
  return standard_type(std::string_view(node.tag).substr(kStandardPrefix.size()));
}

void check_loadable(const YamlNode& root) {
  std::set<const YamlNode*> seen;
  check_node(root, seen);
}

bool is_string(const YamlNode& node) {
  return node.kind == YamlNode::Kind::kScalar && type_of(node) == YamlType::kStr;
}

std::optional<bool> bool_of(const YamlNode& node) {
  if (node.kind != YamlNode::Kind::kScalar || type_of(node) != YamlType::kBool) {
    return std::nullopt;
  }
  if (node.plain && node.tag.empty()) return plain_bool_value(node.text);
  // Reached for tagged scalars. A word outside the set that readable_as accepts would give false
  // here, so the node must have passed check_loadable.
  const std::string word = lower(node.text);
  return word == "yes" || word == "true" || word == "on";
}

std::optional<std::int64_t> int_of(const YamlNode& node) {
  if (node.kind != YamlNode::Kind::kScalar || type_of(node) != YamlType::kInt) {
    return std::nullopt;
  }
  return plain_int_value(node.text);
}

// Decodes base64, gathering four digits of six bits into three bytes and skipping white space.
// Empty text gives an empty string; an empty optional means the text is malformed.
std::optional<std::string> binary_of(const YamlNode& node) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  int padding = 0;
  for (const char c : node.text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = base64_value(c);
    // A digit after `=` is refused, so padding can stand at the end alone.
    if (value < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count % 4 == 0) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
    }
  }
  const int tail = count % 4;
  // One leftover digit carries six bits, too few for a byte; two need two `=` and three need one;
  // whole groups take none.
  if (tail == 1 || (tail != 0 && tail + padding != 4) || (tail == 0 && padding != 0)) {
    return std::nullopt;
  }
  if (tail == 2) out.push_back(static_cast<char>((bits >> 4) & 0xFF));
  // `TWE=` leaves the digits 19, 22 and 4, so bits is 79236: shifted by 10 it gives 77 (M),
  // shifted by 2 and masked it gives 97 (a). The two lowest bits are dropped.
  if (tail == 3) {
    out.push_back(static_cast<char>((bits >> 10) & 0xFF));
    out.push_back(static_cast<char>((bits >> 2) & 0xFF));
  }
  return out;
}

std::string describe(const YamlNode& node) {
  constexpr std::size_t kMaxLength = 80;
  std::string out;
  std::size_t budget = kMaxLength + 1;  // one more to notice that the text was cut
  render(node, out, budget);
  // A rendering of exactly 80 bytes is returned whole; 81 shows that the limit was passed.
  if (out.size() > kMaxLength) out = std::string(utf8_prefix(out, kMaxLength)) + "...";
  return out;
}

YamlPairs merged_pairs(const YamlNode& mapping) {
  // Results are remembered within one call alone. The node must be a mapping, as its items are
  // read in twos, and the pairs point to nodes of the stream, which has to stay alive.
  Merger merger;
  return merger.pairs(mapping);
}

}  // namespace epg::config
