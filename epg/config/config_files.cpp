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
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <yaml-cpp/yaml.h>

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

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return " (line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ")";
}

// A short flow-style rendering of a node for error messages. The budget bounds both the length and
// the recursion, so a recursive alias or an alias bomb cannot blow up the message.
void render(const YAML::Node& node, std::string& out, std::size_t& budget) {
  auto put = [&](std::string_view s) {
    const std::size_t n = std::min(s.size(), budget);
    out.append(s.substr(0, n));
    budget -= n;
  };
  if (budget == 0) return;
  if (node.IsNull()) {
    put("null");
  } else if (node.IsScalar()) {
    put(node.Scalar());
  } else if (node.IsSequence()) {
    put("[");
    bool first = true;
    for (const auto& element : node) {
      if (budget == 0) return;
      if (!first) put(", ");
      first = false;
      render(element, out, budget);
    }
    put("]");
  } else if (node.IsMap()) {
    put("{");
    bool first = true;
    for (const auto& kv : node) {
      if (budget == 0) return;
      if (!first) put(", ");
      first = false;
      render(kv.first, out, budget);
      put(": ");
      render(kv.second, out, budget);
    }
    put("}");
  }
}

std::string describe(const YAML::Node& node) {
  constexpr std::size_t kMaxLength = 80;
  std::string out;
  std::size_t budget = kMaxLength + 1;  // one more to notice that the text was cut
  render(node, out, budget);
  if (out.size() > kMaxLength) out = std::string(utf8_prefix(out, kMaxLength)) + "...";
  return out;
}

bool is_non_specific(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

// Rejects explicit tags anywhere in the document. Each collection is walked once (aliases share
// nodes, and may even point back at their own parent).
void check_tags(const std::string& path, const YAML::Node& node, std::vector<YAML::Node>& seen) {
  if (!is_non_specific(node.Tag())) {
    throw ConfigError(path + ": tag '" + node.Tag() + "' is not allowed" + position(node.Mark()));
  }
  if (!node.IsSequence() && !node.IsMap()) return;
  for (const YAML::Node& other : seen) {
    if (other.is(node)) return;
  }
  seen.push_back(node);
  if (node.IsSequence()) {
    for (const auto& element : node) check_tags(path, element, seen);
  } else {
    for (const auto& kv : node) {
      check_tags(path, kv.first, seen);
      check_tags(path, kv.second, seen);
    }
  }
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

// The first node (in document order) under node, itself included, that is a scalar with text
// that is not UTF-8. Each collection is walked once, as in check_tags.
std::optional<YAML::Node> first_non_utf8(const YAML::Node& node, std::vector<YAML::Node>& seen) {
  if (node.IsScalar()) {
    if (is_utf8(node.Scalar())) return std::nullopt;
    return node;
  }
  if (!node.IsSequence() && !node.IsMap()) return std::nullopt;
  for (const YAML::Node& other : seen) {
    if (other.is(node)) return std::nullopt;
  }
  seen.push_back(node);
  for (const auto& item : node) {
    if (node.IsSequence()) {
      if (auto found = first_non_utf8(item, seen)) return found;
    } else {
      if (auto found = first_non_utf8(item.first, seen)) return found;
      if (auto found = first_non_utf8(item.second, seen)) return found;
    }
  }
  return std::nullopt;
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

// The message for text with bytes that are not UTF-8: it names the top-level key whose name or
// value holds them when the text still parses, and always the position of the first such byte.
std::string not_utf8_message(const std::string& path, const std::string& text) {
  std::size_t offset = first_invalid_utf8(text);
  std::string where;
  try {
    const YAML::Node top = YAML::Load(text);
    if (top.IsMap()) {
      std::vector<YAML::Node> seen{top};
      for (const auto& kv : top) {
        const std::string key =
            escaped(kv.first.IsScalar() ? kv.first.Scalar() : describe(kv.first));
        if (first_non_utf8(kv.first, seen)) {
          where = "key '" + key + "' is";
        } else if (first_non_utf8(kv.second, seen)) {
          where = "the value of '" + key + "' is";
        }
        if (!where.empty()) {
          // Its first such byte, rather than one in a comment before it.
          const YAML::Mark mark = kv.first.Mark();
          if (!mark.is_null() && mark.pos >= 0) {
            const std::size_t from = first_invalid_utf8(text, static_cast<std::size_t>(mark.pos));
            if (from != std::string::npos) offset = from;
          }
          break;
        }
      }
    }
  } catch (const YAML::Exception&) {
    // Not YAML either: the position alone must do.
  }
  if (where.empty()) where = "the text is";
  return path + ": " + where + " not valid UTF-8" + byte_position(text, offset);
}

// Reads, parses and checks what both files share: UTF-8 text, one document, no tags, a mapping
// at the top level without duplicate keys.
YAML::Node load_top_level_mapping(const std::string& path) {
  const std::string text = read_whole_file(path);
  if (!is_utf8(text)) throw ConfigError(not_utf8_message(path, text));
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::ParserException& e) {
    throw ConfigError(path + ": not valid YAML: " + e.msg + position(e.mark));
  } catch (const YAML::Exception& e) {
    throw ConfigError(path + ": not valid YAML: " + e.msg);
  }
  if (documents.size() > 1) throw ConfigError(path + ": more than one YAML document");
  if (documents.empty()) throw ConfigError(path + ": the top level must be a mapping");
  const YAML::Node& top = documents.front();
  std::vector<YAML::Node> seen;
  check_tags(path, top, seen);
  if (!top.IsMap()) throw ConfigError(path + ": the top level must be a mapping");

  std::vector<std::string> keys;
  for (const auto& kv : top) {
    std::string key = describe(kv.first);
    for (const std::string& k : keys) {
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation): thrown once, not a loop
      if (k == key) throw ConfigError(path + ": duplicate key '" + key + "'");
    }
    keys.push_back(std::move(key));
  }
  return top;
}

std::optional<YAML::Node> find_key(const YAML::Node& mapping, std::string_view key) {
  for (const auto& kv : mapping) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  }
  return std::nullopt;
}

YAML::Node require_key(const std::string& path, const YAML::Node& mapping, std::string_view key) {
  std::optional<YAML::Node> value = find_key(mapping, key);
  if (!value) throw ConfigError(path + ": missing key '" + std::string(key) + "'");
  return *value;
}

// yaml-cpp tags every plain scalar "?" and every quoted or block scalar "!".
bool is_string(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  if (node.Tag() == "!") return true;
  return resolve_plain_scalar(node.Scalar()) == PlainScalarType::kString;
}

// The metrics file's path, refused unless the file can be replaced there as the textfile
// collector expects (see read_guide_sources).
std::string metrics_file(const std::string& path, const YAML::Node& node) {
  const std::string key = "'metrics_file'";
  if (!is_string(node)) {
    throw ConfigError(path + ": " + key + " must be a string: " + describe(node));
  }
  const std::string& file = node.Scalar();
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
                               const YAML::Node& node) {
  throw ConfigError(path + ": " + what + ": " + describe(node) + position(node.Mark()));
}

// The boolean the host's loader reads: a plain yes/no, true/false or on/off.
std::optional<bool> as_bool(const YAML::Node& node) {
  if (!node.IsScalar() || node.Tag() != "?") return std::nullopt;
  return plain_bool_value(node.Scalar());
}

// A non-empty string with the text of one of words; nothing for anything else.
std::optional<std::string> as_word(const YAML::Node& node,
                                   std::initializer_list<std::string_view> words) {
  if (!is_string(node)) return std::nullopt;
  for (const std::string_view word : words) {
    if (node.Scalar() == word) return node.Scalar();
  }
  return std::nullopt;
}

bool fill_gaps(const std::string& path, const YAML::Node& node) {
  const std::optional<bool> value = as_bool(node);
  if (!value) refuse_value(path, "'fill_gaps' must be true or false", node);
  return *value;
}

GuideFixes guide_fixes(const std::string& path, const YAML::Node& node) {
  const std::optional<std::string> word = as_word(node, {"report", "fix"});
  if (!word) refuse_value(path, "'guide_fixes' must be report or fix", node);
  return *word == "fix" ? GuideFixes::kFix : GuideFixes::kReport;
}

// A plain `off` is the boolean false to the host's loader, as are `false` and `no`: all mean off.
AutoMap auto_map(const std::string& path, const YAML::Node& node) {
  if (as_bool(node) == false) return AutoMap::kOff;
  const std::optional<std::string> word = as_word(node, {"unique", "off"});
  if (!word) refuse_value(path, "'auto_map' must be unique or off", node);
  return *word == "unique" ? AutoMap::kUnique : AutoMap::kOff;
}

// A key of a mapping inside channel_map, checked to be a string not seen before in it.
std::string mapping_key(const std::string& path, const std::string& where, const YAML::Node& key,
                        const std::vector<std::string>& seen) {
  if (!is_string(key)) refuse_value(path, where + " has a key that is not a string", key);
  const std::string& text = key.Scalar();
  if (std::find(seen.begin(), seen.end(), text) != seen.end()) {
    refuse_value(path, where + " repeats a key", key);
  }
  return text;
}

int shift_minutes(const std::string& path, const std::string& where, const YAML::Node& node) {
  constexpr std::int64_t kMaxShift = 1440;
  std::optional<std::int64_t> minutes;
  if (node.IsScalar() && node.Tag() == "?") minutes = plain_int_value(node.Scalar());
  if (!minutes || *minutes < -kMaxShift || *minutes > kMaxShift) {
    refuse_value(path, where + ": 'shift' must be a whole number of minutes from -1440 to 1440",
                 node);
  }
  return static_cast<int>(*minutes);
}

std::string guide_id(const std::string& path, const std::string& where, const YAML::Node& node) {
  if (!is_string(node) || node.Scalar().empty()) {
    refuse_value(path, where + " must name a guide id (a non-empty string)", node);
  }
  return node.Scalar();
}

// One value of channel_map: a guide id, or {guide: id, shift: minutes}.
ChannelMapping channel_mapping(const std::string& path, const std::string& where,
                               const YAML::Node& node) {
  if (!node.IsMap()) {
    if (!is_string(node)) {
      refuse_value(path, where + " must be a guide id (a string) or a mapping with 'guide'", node);
    }
    return ChannelMapping{guide_id(path, where, node)};
  }
  ChannelMapping mapping;
  std::vector<std::string> keys;
  for (const auto& kv : node) {
    keys.push_back(mapping_key(path, where, kv.first, keys));
    if (keys.back() == "guide") {
      mapping.guide = guide_id(path, where + ": 'guide'", kv.second);
    } else if (keys.back() == "shift") {
      mapping.shift_minutes = shift_minutes(path, where, kv.second);
    } else {
      refuse_value(path, where + " has a key other than 'guide' and 'shift'", kv.first);
    }
  }
  if (std::find(keys.begin(), keys.end(), "guide") == keys.end()) {
    refuse_value(path, where + " has no 'guide'", node);
  }
  return mapping;
}

std::map<std::string, ChannelMapping> channel_map(const std::string& path, const YAML::Node& node) {
  const std::string where = "'channel_map'";
  if (!node.IsMap()) refuse_value(path, where + " must be a mapping of tvgids to guides", node);
  std::map<std::string, ChannelMapping> map;
  std::vector<std::string> keys;
  for (const auto& kv : node) {
    keys.push_back(mapping_key(path, where, kv.first, keys));
    const std::string& tvgid = keys.back();
    // The service skips a channel with an empty tvgid: it has no guide to map.
    if (tvgid.empty()) refuse_value(path, where + " has an empty tvgid", kv.first);
    map[tvgid] = channel_mapping(path, where + ": '" + escaped(tvgid) + "'", kv.second);
  }
  return map;
}

// The settings besides the sources, each optional.
void read_settings(const std::string& path, const YAML::Node& top, GuideSettings& settings) {
  if (const std::optional<YAML::Node> file = find_key(top, "metrics_file")) {
    settings.metrics_file = metrics_file(path, *file);
  }
  if (const std::optional<YAML::Node> node = find_key(top, "fill_gaps")) {
    settings.fill_gaps = fill_gaps(path, *node);
  }
  if (const std::optional<YAML::Node> node = find_key(top, "guide_fixes")) {
    settings.guide_fixes = guide_fixes(path, *node);
  }
  if (const std::optional<YAML::Node> node = find_key(top, "channel_map")) {
    settings.channel_map = channel_map(path, *node);
  }
  if (const std::optional<YAML::Node> node = find_key(top, "auto_map")) {
    settings.auto_map = auto_map(path, *node);
  }
}

}  // namespace

BrokerConfig read_broker_config(const std::string& path) {
  const YAML::Node top = load_top_level_mapping(path);
  const YAML::Node pass = require_key(path, top, "b8_pass");
  if (pass.IsNull()) return BrokerConfig{};
  if (!pass.IsScalar()) throw ConfigError(path + ": 'b8_pass' must be a scalar");
  return BrokerConfig{pass.Scalar()};
}

bool is_excluded_source(std::string_view url) { return url.starts_with(kExcludedSourcePrefix); }

GuideSettings read_guide_sources(const std::string& path,
                                 const std::function<void(const std::string&)>& add) {
  const YAML::Node top = load_top_level_mapping(path);
  GuideSettings settings;
  read_settings(path, top, settings);
  const YAML::Node sources = require_key(path, top, "sources");
  if (!sources.IsSequence()) throw ConfigError(path + ": 'sources' must be a sequence");
  std::size_t index = 0;
  for (const auto& element : sources) {
    if (!is_string(element)) {
      throw ConfigError(path + ": sources[" + std::to_string(index) +
                        "] is not a string: " + describe(element));
    }
    const std::string& url = element.Scalar();
    if (!is_excluded_source(url)) add(url);
    ++index;
  }
  return settings;
}

}  // namespace epg::config
