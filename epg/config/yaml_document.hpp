// A YAML stream parsed by libyaml into nodes, as the host's loader composes it: aliases share the
// node of their anchor (which may contain itself), tags are kept as written (expanded), and
// nothing is resolved or merged yet.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace epg::config {

// A place in the text, counted from 0 in characters, as libyaml counts.
struct YamlMark {
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t index = 0;  // characters from the start of the text
};

struct YamlNode {
  enum class Kind { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  // The tag as written with its handle expanded ("tag:yaml.org,2002:str", "!local"); "!" for the
  // non-specific tag; empty when there is none.
  std::string tag;
  bool plain = false;  // a scalar written without quotes or block indicator
  std::string text;    // a scalar's value
  YamlMark start;
  YamlMark end;
  // A sequence's elements; a mapping's keys and values, alternating, in file order.
  std::vector<const YamlNode*> items;
};

// The nodes of a stream, owned here; documents holds the root of each document in order.
struct YamlStream {
  std::vector<std::unique_ptr<YamlNode>> nodes;
  std::vector<const YamlNode*> documents;
};

// A syntax fault: what() is libyaml's words; mark() is where it found the fault, or only a byte
// offset (in mark().index) when in_bytes() (a character the reader refuses).
class YamlSyntaxError : public std::runtime_error {
 public:
  YamlSyntaxError(const std::string& message, const YamlMark& mark, bool in_bytes = false)
      : std::runtime_error(message), mark_(mark), in_bytes_(in_bytes) {}
  const YamlMark& mark() const noexcept { return mark_; }
  bool in_bytes() const noexcept { return in_bytes_; }

 private:
  YamlMark mark_;
  bool in_bytes_;
};

// Collections nested deeper than this are refused (the host's loader recurses per level too).
inline constexpr std::size_t kMaxYamlDepth = 1000;

// Parses text (UTF-8). Throws YamlSyntaxError when it is not YAML, an alias names no anchor seen
// before it, or collections nest deeper than kMaxYamlDepth.
YamlStream parse_yaml(std::string_view text);

}  // namespace epg::config
