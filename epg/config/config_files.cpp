#include "epg/config/config_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "epg/config/yaml_document.hpp"
#include "epg/config/yaml_loader.hpp"
#include "epg/config/yaml_scalars.hpp"
#include "epg/core/directory.hpp"
#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"
#include "epg/core/utf8.hpp"

namespace epg::config {
namespace {

[[noreturn]] void refuse_kind(const std::string& path, mode_t mode) {
  throw ConfigError(path + " is a " + std::string(file_kind(mode)) + ", not a regular file");
}

// Read with POSIX calls rather than a stream so that a failure keeps its errno. Opened without
// blocking and read only when it is a regular file: a FIFO would wait for a writer for ever, a
// device would never end. A symlink to a regular file is fine (configuration management makes
// them).
std::string read_whole_file(const std::string& path) {
  FileDescriptor fd;
  try {
    fd = FileDescriptor::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, path);
  } catch (const OsError& e) {
    // A Unix socket cannot be opened at all (ENXIO): say what it is rather than "No such
    // device or address".
    struct stat st {};
    if (e.code().value() == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      refuse_kind(path, st.st_mode);
    }
    throw;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    throw_os_error(err, "cannot inspect " + path, path);
  }
  if (!S_ISREG(st.st_mode)) refuse_kind(path, st.st_mode);
  std::string text;
  char buffer[8192];
  while (const std::size_t n = fd.read(buffer, sizeof buffer, path)) text.append(buffer, n);
  return text;
}

std::string position(const YamlMark& mark) {
  return " (line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ")";
}

bool is_utf8(std::string_view text) { return first_invalid_utf8(text) == std::string_view::npos; }

// Text for a message: printable ASCII as it is, every other byte as \xNN.
std::string escaped(std::string_view text) {
  constexpr std::size_t kMaxLength = 80;
  std::string out;
  for (const char c : text.substr(0, kMaxLength)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  if (text.size() > kMaxLength) out += "...";
  return out;
}

std::string byte_position(std::string_view text, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " (line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1) +
         ")";
}

// libyaml reads UTF-8 only. To still tell which key holds bytes that are not UTF-8, each such
// byte is parsed as a private-use character that stands for it (U+F700 plus the byte), and put
// back in the key's name for the message.
constexpr char32_t kStandInBase = 0xF700;

struct StandIns {
  std::string text;
  std::vector<std::size_t> offsets;  // of each character of text, in the original
};

StandIns with_stand_ins(std::string_view text) {
  StandIns out;
  std::size_t from = 0;
  const auto keep = [&](std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.offsets.push_back(i);
    }
    out.text.append(text.substr(from, to - from));
  };
  for (std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos;
       bad = first_invalid_utf8(text, from)) {
    keep(bad);
    const char32_t stand_in = kStandInBase + static_cast<unsigned char>(text[bad]);
    out.text.push_back(static_cast<char>(0xE0 | (stand_in >> 12)));
    out.text.push_back(static_cast<char>(0x80 | ((stand_in >> 6) & 0x3F)));
    out.text.push_back(static_cast<char>(0x80 | (stand_in & 0x3F)));
    out.offsets.push_back(bad);
    from = bad + 1;
  }
  keep(text.size());
  return out;
}

// Where the stand-in for a byte begins in text, or npos.
std::size_t find_stand_in(std::string_view text, std::size_t from = 0) {
  for (std::size_t i = from; i + 2 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xEF &&
        (static_cast<unsigned char>(text[i + 1]) & 0xFC) == 0x9C) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string without_stand_ins(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = find_stand_in(text); at != std::string_view::npos;
       at = find_stand_in(text, from)) {
    out.append(text.substr(from, at - from));
    const char32_t stand_in = ((static_cast<unsigned char>(text[at]) & 0x0Fu) << 12) |
                              ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
                              (static_cast<unsigned char>(text[at + 2]) & 0x3Fu);
    out.push_back(static_cast<char>(stand_in - kStandInBase));
    from = at + 3;
  }
  out.append(text.substr(from));
  return out;
}

// True when a scalar under node, itself included, holds a stand-in. Each collection is walked
// once (aliases share nodes, and may even point back at their own parent).
bool holds_stand_in(const YamlNode& node, std::set<const YamlNode*>& seen) {
  if (node.kind == YamlNode::Kind::kScalar) {
    return find_stand_in(node.text) != std::string_view::npos;
  }
  if (!seen.insert(&node).second) return false;
  return std::any_of(node.items.begin(), node.items.end(),
                     [&](const YamlNode* item) { return holds_stand_in(*item, seen); });
}

// The top-level key whose name or value holds bytes that are not UTF-8, and the place of the
// first such byte from that key on ("key 'x' is" or "the value of 'x' is"); nothing when the
// text does not parse as a mapping even so.
std::optional<std::pair<std::string, std::size_t>> holder_of_bad_bytes(const std::string& text) {
  const StandIns parsed = with_stand_ins(text);
  YamlStream stream;
  try {
    stream = parse_yaml(parsed.text);
  } catch (const YamlSyntaxError&) {
    return std::nullopt;  // not YAML either: the position alone must do
  }
  if (stream.documents.empty() || stream.documents.front()->kind != YamlNode::Kind::kMapping) {
    return std::nullopt;
  }
  const YamlNode& top = *stream.documents.front();
  std::set<const YamlNode*> seen{&top};
  for (std::size_t i = 0; i + 1 < top.items.size(); i += 2) {
    const YamlNode& key = *top.items[i];
    const std::string name =
        escaped(without_stand_ins(key.kind == YamlNode::Kind::kScalar ? key.text : describe(key)));
    std::string where;
    if (holds_stand_in(key, seen)) {
      where = "key '" + name + "' is";
    } else if (holds_stand_in(*top.items[i + 1], seen)) {
      where = "the value of '" + name + "' is";
    } else {
      continue;
    }
    // Its first such byte, rather than one in a comment before it.
    const std::size_t index = key.start.index;
    const std::size_t start = index < parsed.offsets.size() ? parsed.offsets[index] : 0;
    const std::size_t offset = first_invalid_utf8(text, start);
    return std::pair(where, offset == std::string::npos ? first_invalid_utf8(text) : offset);
  }
  return std::nullopt;
}

// The message for text with bytes that are not UTF-8: it names the top-level key whose name or
// value holds them when the text still parses, and always the position of the first such byte.
std::string not_utf8_message(const std::string& path, const std::string& text) {
  const auto holder = holder_of_bad_bytes(text);
  if (!holder) {
    return path + ": the text is not valid UTF-8" + byte_position(text, first_invalid_utf8(text));
  }
  return path + ": " + holder->first + " not valid UTF-8" + byte_position(text, holder->second);
}

// A configuration file's text parsed, and its top-level mapping as the host's loader builds it.
struct TopLevel {
  YamlStream stream;
  YamlPairs pairs;
};

// The pairs of a mapping that is read, merge keys applied; where ("'channel_map': ") says which
// one in messages.
YamlPairs pairs_of(const std::string& path, const std::string& where, const YamlNode& mapping) {
  try {
    return merged_pairs(mapping);
  } catch (const YamlDuplicateKey& e) {
    throw ConfigError(path + ": " + where + "duplicate key '" + e.what() + "'" +
                      position(e.mark()));
  } catch (const YamlContentError& e) {
    throw ConfigError(path + ": " + e.what() + position(e.mark()));
  }
}

YamlStream parse_file(const std::string& path, const std::string& text) {
  try {
    YamlStream stream = parse_yaml(text);
    if (stream.documents.size() > 1) throw ConfigError(path + ": more than one YAML document");
    if (!stream.documents.empty()) check_loadable(*stream.documents.front());
    return stream;
  } catch (const YamlSyntaxError& e) {
    throw ConfigError(path + ": not valid YAML: " + e.what() +
                      (e.in_bytes() ? byte_position(text, e.mark().index) : position(e.mark())));
  } catch (const YamlContentError& e) {
    throw ConfigError(path + ": " + e.what() + position(e.mark()));
  }
}

// Reads, parses and checks what both files share: UTF-8 text, one document the host's loader
// accepts, a mapping at the top level without a key written twice.
TopLevel load_top_level_mapping(const std::string& path) {
  const std::string text = read_whole_file(path);
  if (!is_utf8(text)) throw ConfigError(not_utf8_message(path, text));
  TopLevel top{parse_file(path, text), {}};
  if (top.stream.documents.empty() || type_of(*top.stream.documents.front()) != YamlType::kMap) {
    throw ConfigError(path + ": the top level must be a mapping");
  }
  top.pairs = pairs_of(path, "", *top.stream.documents.front());
  return top;
}

const YamlNode* find_key(const YamlPairs& pairs, std::string_view key) {
  for (const auto& [name, value] : pairs) {
    if (is_string(*name) && name->text == key) return value;
  }
  return nullptr;
}

const YamlNode& require_key(const std::string& path, const YamlPairs& pairs, std::string_view key) {
  const YamlNode* value = find_key(pairs, key);
  if (value == nullptr) throw ConfigError(path + ": missing key '" + std::string(key) + "'");
  return *value;
}

// The metrics file's path, refused unless the file can be replaced there as the textfile
// collector expects (see read_guide_sources).
std::string metrics_file(const std::string& path, const YamlNode& node) {
  const std::string key = "'metrics_file'";
  if (!is_string(node)) {
    throw ConfigError(path + ": " + key + " must be a string: " + describe(node));
  }
  const std::string& file = node.text;
  const std::string shown = escaped(file);
  // Relative to what? The service's working directory is whatever its host was started in.
  if (!file.starts_with('/') || file.find('\0') != std::string::npos) {
    throw ConfigError(path + ": " + key + " must be an absolute path: '" + shown + "'");
  }
  const std::size_t slash = file.rfind('/');
  const std::string name = file.substr(slash + 1);
  if (!name.ends_with(".prom") || name == ".prom") {
    throw ConfigError(path + ": " + key +
                      " must name a file ending in .prom, the only files node_exporter's "
                      "textfile collector reads: '" +
                      shown + "'");
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw ConfigError(path + ": " + key + " names a directory: '" + shown + "'");
  }
  const std::string dir = slash == 0 ? "/" : file.substr(0, slash);
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    throw ConfigError(path + ": " + key + " cannot be written: its directory '" + escaped(dir) +
                      "': " + std::generic_category().message(err));
  }
  if (!S_ISDIR(st.st_mode)) {
    throw ConfigError(path + ": " + key + " cannot be written: '" + escaped(dir) +
                      "' is not a directory");
  }
  return file;
}

// A setting refused: the file, the key, what it must be, the value found and where it is.
[[noreturn]] void refuse_value(const std::string& path, const std::string& what,
                               const YamlNode& node) {
  throw ConfigError(path + ": " + what + ": " + describe(node) + position(node.start));
}

// A non-empty string with the text of one of words; nothing for anything else.
std::optional<std::string> as_word(const YamlNode& node,
                                   std::initializer_list<std::string_view> words) {
  if (!is_string(node)) return std::nullopt;
  for (const std::string_view word : words) {
    if (node.text == word) return node.text;
  }
  return std::nullopt;
}

bool fill_gaps(const std::string& path, const YamlNode& node) {
  const std::optional<bool> value = bool_of(node);
  if (!value) refuse_value(path, "'fill_gaps' must be true or false", node);
  return *value;
}

GuideFixes guide_fixes(const std::string& path, const YamlNode& node) {
  const std::optional<std::string> word = as_word(node, {"report", "fix"});
  if (!word) refuse_value(path, "'guide_fixes' must be report or fix", node);
  return *word == "fix" ? GuideFixes::kFix : GuideFixes::kReport;
}

// A plain `off` is the boolean false to the host's loader, as are `false` and `no`: all mean off.
AutoMap auto_map(const std::string& path, const YamlNode& node) {
  if (bool_of(node) == false) return AutoMap::kOff;
  const std::optional<std::string> word = as_word(node, {"unique", "off"});
  if (!word) refuse_value(path, "'auto_map' must be unique or off", node);
  return *word == "unique" ? AutoMap::kUnique : AutoMap::kOff;
}

// A key of a mapping in channel_map, checked to be a string.
const std::string& mapping_key(const std::string& path, const std::string& where,
                               const YamlNode& key) {
  if (!is_string(key)) refuse_value(path, where + " has a key that is not a string", key);
  return key.text;
}

int shift_minutes(const std::string& path, const std::string& where, const YamlNode& node) {
  constexpr std::int64_t kMaxShift = 1440;
  const std::optional<std::int64_t> minutes = int_of(node);
  if (!minutes || *minutes < -kMaxShift || *minutes > kMaxShift) {
    refuse_value(path, where + ": 'shift' must be a whole number of minutes from -1440 to 1440",
                 node);
  }
  return static_cast<int>(*minutes);
}

std::string guide_id(const std::string& path, const std::string& where, const YamlNode& node) {
  if (!is_string(node) || node.text.empty()) {
    refuse_value(path, where + " must name a guide id (a non-empty string)", node);
  }
  return node.text;
}

// One value of channel_map: a guide id, or {guide: id, shift: minutes}.
ChannelMapping channel_mapping(const std::string& path, const std::string& where,
                               const YamlNode& node) {
  if (type_of(node) != YamlType::kMap) {
    if (!is_string(node)) {
      refuse_value(path, where + " must be a guide id (a string) or a mapping with 'guide'", node);
    }
    return ChannelMapping{guide_id(path, where, node)};
  }
  ChannelMapping mapping;
  bool has_guide = false;
  for (const auto& [key, value] : pairs_of(path, where + ": ", node)) {
    const std::string& name = mapping_key(path, where, *key);
    if (name == "guide") {
      mapping.guide = guide_id(path, where + ": 'guide'", *value);
      has_guide = true;
    } else if (name == "shift") {
      mapping.shift_minutes = shift_minutes(path, where, *value);
    } else {
      refuse_value(path, where + " has a key other than 'guide' and 'shift'", *key);
    }
  }
  if (!has_guide) refuse_value(path, where + " has no 'guide'", node);
  return mapping;
}

std::map<std::string, ChannelMapping> channel_map(const std::string& path, const YamlNode& node) {
  const std::string where = "'channel_map'";
  if (type_of(node) != YamlType::kMap) {
    refuse_value(path, where + " must be a mapping of tvgids to guides", node);
  }
  std::map<std::string, ChannelMapping> map;
  for (const auto& [key, value] : pairs_of(path, where + ": ", node)) {
    const std::string& tvgid = mapping_key(path, where, *key);
    // The service skips a channel with an empty tvgid: it has no guide to map.
    if (tvgid.empty()) refuse_value(path, where + " has an empty tvgid", *key);
    map[tvgid] = channel_mapping(path, where + ": '" + escaped(tvgid) + "'", *value);
  }
  return map;
}

// The settings besides the sources, each optional.
void read_settings(const std::string& path, const YamlPairs& top, GuideSettings& settings) {
  if (const YamlNode* file = find_key(top, "metrics_file")) {
    settings.metrics_file = metrics_file(path, *file);
  }
  if (const YamlNode* node = find_key(top, "fill_gaps")) {
    settings.fill_gaps = fill_gaps(path, *node);
  }
  if (const YamlNode* node = find_key(top, "guide_fixes")) {
    settings.guide_fixes = guide_fixes(path, *node);
  }
  if (const YamlNode* node = find_key(top, "channel_map")) {
    settings.channel_map = channel_map(path, *node);
  }
  if (const YamlNode* node = find_key(top, "auto_map")) {
    settings.auto_map = auto_map(path, *node);
  }
}

// b8_pass as written, whatever its tag: the loader would turn 0777 into 511 and yes into True,
// none of which is the password the operator typed. Null means no password; !!binary stands
// for the bytes it encodes.
std::optional<std::string> password(const std::string& path, const YamlNode& node) {
  if (node.kind != YamlNode::Kind::kScalar) {
    throw ConfigError(path + ": 'b8_pass' must be a scalar");
  }
  switch (type_of(node)) {
    case YamlType::kNull:
      return std::nullopt;
    case YamlType::kBinary:
      return binary_of(node);
    default:
      return node.text;
  }
}

}  // namespace

BrokerConfig read_broker_config(const std::string& path) {
  const TopLevel top = load_top_level_mapping(path);
  return BrokerConfig{password(path, require_key(path, top.pairs, "b8_pass"))};
}

bool is_excluded_source(std::string_view url) { return url.starts_with(kExcludedSourcePrefix); }

GuideSettings read_guide_sources(const std::string& path,
                                 const std::function<void(const std::string&)>& add) {
  const TopLevel top = load_top_level_mapping(path);
  GuideSettings settings;
  read_settings(path, top.pairs, settings);
  const YamlNode& sources = require_key(path, top.pairs, "sources");
  if (type_of(sources) != YamlType::kSeq) {
    throw ConfigError(path + ": 'sources' must be a sequence");
  }
  std::size_t index = 0;
  for (const YamlNode* element : sources.items) {
    if (!is_string(*element)) {
      throw ConfigError(path + ": sources[" + std::to_string(index) +
                        "] is not a string: " + describe(*element));
    }
    if (!is_excluded_source(element->text)) add(element->text);
    ++index;
  }
  return settings;
}

}  // namespace epg::config
