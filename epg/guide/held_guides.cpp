#include "epg/guide/held_guides.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <utility>

#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"

namespace epg::guide {
namespace {

// The file: this first line, one line per key "<stored> <ends or -> <key> <source>" with key and
// source percent-encoded, then "end <number of entries>" (a file cut short lacks it).
constexpr std::string_view kHeader = "epg held guides 1";
constexpr std::string_view kEndLine = "end ";
constexpr std::string_view kKeyPrefix = "guide:";
// Times are taken between the epoch and the end of the year 9999.
constexpr std::int64_t kLatestTime = 253402300799;

bool needs_escape(unsigned char c) { return c <= 0x20 || c == 0x7f || c == '%'; }

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of an encoded field, or nothing when it is not what append_escaped writes.
std::optional<std::string> unescaped(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c != '%') {
      if (needs_escape(c)) return std::nullopt;
      text.push_back(field[i]);
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    const int high = hex_value(field[i + 1]);
    const int low = hex_value(field[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto decoded = static_cast<unsigned char>(high * 16 + low);
    if (!needs_escape(decoded)) return std::nullopt;  // one text, one encoding
    text.push_back(static_cast<char>(decoded));
    i += 2;
  }
  return text;
}

// A time of the file: decimal digits, no sign, within the range taken.
std::optional<std::int64_t> parse_time(std::string_view field) {
  if (field.empty() || field.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  if (value < 0 || value > kLatestTime) return std::nullopt;
  return value;
}

// Splits line at single blanks into exactly `count` non-empty fields.
bool split_fields(std::string_view line, std::string_view* fields, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t blank = i + 1 < count ? line.find(' ') : std::string_view::npos;
    if (i + 1 < count && blank == std::string_view::npos) return false;
    fields[i] = line.substr(0, blank);
    if (fields[i].empty()) return false;
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  }
  return fields[count - 1].find(' ') == std::string_view::npos;
}

// One entry line, or why it is not one.
std::optional<std::string> parse_entry(std::string_view line, std::string& key, HeldGuide& guide) {
  std::string_view fields[4];
  if (!split_fields(line, fields, 4)) return "not four fields";
  const std::optional<std::int64_t> stored = parse_time(fields[0]);
  if (!stored) return "bad time of storing";
  guide.stored_at = *stored;
  if (fields[1] == "-") {
    guide.ends.reset();
  } else if (const std::optional<std::int64_t> ends = parse_time(fields[1])) {
    guide.ends = *ends;
  } else {
    return "bad end of guide";
  }
  if (fields[2].size() > HeldGuides::kMaxFieldBytes ||
      fields[3].size() > HeldGuides::kMaxFieldBytes) {
    return "field too long";
  }
  std::optional<std::string> decoded_key = unescaped(fields[2]);
  if (!decoded_key || decoded_key->rfind(kKeyPrefix, 0) != 0) return "bad key";
  std::optional<std::string> source = unescaped(fields[3]);
  if (!source) return "bad source";
  key = std::move(*decoded_key);
  guide.source = std::move(*source);
  return std::nullopt;
}

std::string ignored_because(const std::string& path, std::string_view why) {
  return std::string("ignoring ") + path + ": " + std::string(why);
}

// The age of a time of storing, as the WARNING says it.
std::string age_text(std::int64_t seconds) {
  if (seconds < 3600) return std::to_string(std::max<std::int64_t>(seconds, 0) / 60) + " min";
  return std::to_string(seconds / 3600) + " h";
}

}  // namespace

bool is_current(const HeldGuide& guide, std::int64_t now) {
  if (!guide.ends || *guide.ends <= now) return false;
  const std::int64_t age = now - guide.stored_at;
  return age < kHoldLimitSeconds && -age < kHoldLimitSeconds;
}

void HeldGuides::begin_pass(std::int64_t now) {
  now_ = now;
  rewritten_.clear();
  stored_this_pass_.clear();
}

void HeldGuides::begin_source(std::string source, std::int64_t now) {
  source_ = std::move(source);
  now_ = now;
}

bool HeldGuides::may_write_empty(const std::string& key) const {
  // A key given programmes in this pass is in guides_ until the pass ends: one lookup answers
  // for the keys the ledger does not know, the most of those asked for.
  const auto held = guides_.find(key);
  if (held == guides_.end()) return true;
  return stored_this_pass_.count(key) == 0 && !is_current(held->second, now_);
}

std::vector<EmptyGuide> HeldGuides::empty_guides(
    const std::vector<const std::string*>& keys) const {
  std::vector<EmptyGuide> answers;
  answers.reserve(keys.size());
  for (const std::string* key : keys) {
    // [] erases a key's entry: a key rewritten in this pass that the ledger does not know holds
    // the [] stored then.
    const auto held = guides_.find(*key);
    if (held == guides_.end()) {
      answers.push_back(rewritten_.count(*key) != 0 ? EmptyGuide::kHasEmpty : EmptyGuide::kWrite);
    } else if (is_current(held->second, now_) || stored_this_pass_.count(*key) != 0) {
      answers.push_back(EmptyGuide::kKeep);
    } else {
      answers.push_back(EmptyGuide::kWrite);
    }
  }
  return answers;
}

void HeldGuides::written(const std::string& key, const KeyWritten& what) {
  rewritten_.insert(key);
  if (what.empty_guide) {
    guides_.erase(key);
    return;
  }
  stored_this_pass_.insert(key);
  guides_[key] = HeldGuide{now_, source_, what.guide_end};
}

std::vector<HeldSource> HeldGuides::end_pass(
    const std::vector<std::vector<std::string>>& listed_channels,
    const std::unordered_set<std::string>& rewritten, std::int64_t now) {
  std::unordered_set<std::string_view> listed;
  for (const std::vector<std::string>& keys : listed_channels)
    listed.insert(keys.begin(), keys.end());

  std::map<std::string_view, HeldSource> by_source;
  std::unordered_map<std::string_view, HeldSource*> renewed;  // key -> its group
  for (auto held = guides_.begin(); held != guides_.end();) {
    const std::string& key = held->first;
    const HeldGuide& guide = held->second;
    if (listed.count(key) == 0 || !is_current(guide, now)) {
      held = guides_.erase(held);
      continue;
    }
    if (rewritten.count(key) == 0) {
      HeldSource& group = by_source[guide.source];
      if (group.keys.empty() || guide.stored_at < group.oldest_stored) {
        group.oldest_stored = guide.stored_at;
      }
      group.keys.push_back(key);
      renewed.emplace(key, &group);
    }
    ++held;
  }
  // A channel counts once per source, whichever of its keys that source's guide is held in.
  std::vector<HeldSource*> counted;
  for (const std::vector<std::string>& keys : listed_channels) {
    counted.clear();
    for (const std::string& key : keys) {
      const auto found = renewed.find(key);
      if (found == renewed.end()) continue;
      HeldSource* group = found->second;
      if (std::find(counted.begin(), counted.end(), group) != counted.end()) continue;
      ++group->channels;
      counted.push_back(group);
    }
  }
  std::vector<HeldSource> result;
  result.reserve(by_source.size());
  for (auto& [source, group] : by_source) {
    group.source = std::string(source);
    std::sort(group.keys.begin(), group.keys.end());
    result.push_back(std::move(group));
  }
  return result;
}

std::string HeldGuides::to_text() const {
  // Sorted, so that equal ledgers give equal files.
  std::vector<const std::pair<const std::string, HeldGuide>*> entries;
  entries.reserve(guides_.size());
  for (const auto& entry : guides_) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string text(kHeader);
  text.push_back('\n');
  for (const auto* entry : entries) {
    const HeldGuide& guide = entry->second;
    text += std::to_string(guide.stored_at);
    text.push_back(' ');
    text += guide.ends ? std::to_string(*guide.ends) : "-";
    text.push_back(' ');
    append_escaped(text, entry->first);
    text.push_back(' ');
    append_escaped(text, guide.source);
    text.push_back('\n');
  }
  text += kEndLine;
  text += std::to_string(entries.size());
  text.push_back('\n');
  return text;
}

std::optional<std::string> HeldGuides::from_text(std::string_view text) {
  std::unordered_map<std::string, HeldGuide> read;
  std::size_t line_number = 0;
  bool ended = false;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
      return "line " + std::to_string(line_number + 1) + ": cut short";
    }
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    ++line_number;
    const std::string where = "line " + std::to_string(line_number) + ": ";
    if (ended) return where + "text after the end";
    if (line_number == 1) {
      if (line != kHeader) return where + "not a ledger of held guides";
      continue;
    }
    if (line.rfind(kEndLine, 0) == 0) {
      const std::string_view count = line.substr(kEndLine.size());
      if (count != std::to_string(read.size())) return where + "the count does not match";
      ended = true;
      continue;
    }
    std::string key;
    HeldGuide guide;
    if (const std::optional<std::string> why = parse_entry(line, key, guide)) return where + *why;
    if (!read.emplace(std::move(key), std::move(guide)).second) return where + "key repeated";
  }
  if (line_number == 0) return std::string("empty");
  if (!ended) return "line " + std::to_string(line_number + 1) + ": cut short";
  guides_ = std::move(read);
  return std::nullopt;
}

LedgerRead HeldGuides::read_file(const DirectoryRef& dir) {
  const std::string name(kFileName);
  const std::string path = dir.shown(name);
  LedgerRead outcome;
  outcome.state = LedgerRead::State::kIgnored;
  FileDescriptor file;
  try {
    file = dir.open_at(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } catch (const OsError& e) {
    if (e.code().value() == ENOENT) {
      outcome.state = LedgerRead::State::kMissing;
    } else {
      outcome.reason = ignored_because(path, e.what());
    }
    return outcome;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    const int err = errno;
    outcome.reason = ignored_because(path, std::string("cannot inspect it: ") + std::strerror(err));
    return outcome;
  }
  if (!S_ISREG(st.st_mode)) {
    outcome.reason = ignored_because(path, "it is a " + std::string(file_kind(st.st_mode)));
    return outcome;
  }
  if (st.st_uid != ::geteuid()) {
    outcome.reason =
        ignored_because(path, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    return outcome;
  }
  const std::string too_large =
      "larger than the " + std::to_string(kMaxFileBytes) + " bytes a ledger may have";
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    outcome.reason = ignored_because(path, too_large);
    return outcome;
  }
  // The size said is only a hint: whatever the file holds, at most one byte more than the bound
  // is read.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t size = 0;
  try {
    for (;;) {
      if (size == text.size()) {
        if (size > kMaxFileBytes) break;
        text.resize(std::min(text.size() * 2, kMaxFileBytes + 1));
      }
      const std::size_t got = file.read(text.data() + size, text.size() - size, path);
      if (got == 0) break;
      size += got;
    }
  } catch (const OsError& e) {
    outcome.reason = ignored_because(path, e.what());
    return outcome;
  }
  if (size > kMaxFileBytes) {
    outcome.reason = ignored_because(path, too_large);
    return outcome;
  }
  text.resize(size);
  HeldGuides read;
  if (const std::optional<std::string> why = read.from_text(text)) {
    outcome.reason = ignored_because(path, *why);
    return outcome;
  }
  guides_ = std::move(read.guides_);
  outcome.state = LedgerRead::State::kRead;
  outcome.guides = guides_.size();
  return outcome;
}

void HeldGuides::write_file(const DirectoryRef& dir) const {
  const std::string name(kFileName);
  const std::string text = to_text();
  FileDescriptor file;
  const std::string prefix = "." + name + ".";
  const std::optional<std::string> temp = dir.make_unique(prefix, [&](const std::string& made) {
    try {
      file = dir.open_at(made, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      return true;
    } catch (const OsError& e) {
      if (e.code().value() == EEXIST) return false;
      throw;
    }
  });
  if (!temp) {
    throw_os_error(EEXIST, "cannot create a temporary file for " + dir.shown(name),
                   dir.shown(prefix));
  }
  const std::string shown = dir.shown(*temp);
  try {
    file.write_all(text, shown);
    if (::fsync(file.get()) != 0) {
      const int err = errno;
      throw_os_error(err, "cannot write " + shown, shown);
    }
    file.close(shown);
    if (!dir.rename_to(*temp, dir, name)) {
      const int err = errno;
      throw_os_error(err, "cannot rename " + shown + " to " + dir.shown(name), dir.shown(name));
    }
  } catch (...) {
    file.reset();
    dir.unlink(*temp);
    throw;
  }
  // The rename itself reaches the disk with the directory; a failure here loses nothing that a
  // crash right now would not.
  ::fsync(dir.fd());
}

std::string holding_warning(const HeldSource& held, std::int64_t now, std::string_view why) {
  return "holding " + std::to_string(held.channels) + (held.channels == 1 ? " guide" : " guides") +
         " of " + held.source + " stored " + age_text(now - held.oldest_stored) +
         " ago: " + std::string(why);
}

}  // namespace epg::guide
