/*
 * Finds, for listed channels that no guide carries, the guide ids that differ only in case,
 * separators or a quality suffix, and words them as suggested configuration lines. Each id is
 * reduced to a few normalised keys, and two ids are alike when they share at least one. The guides
 * are indexed by these keys once per call, then each missing channel is looked up in the index. A
 * name that looks time-shifted is also looked up under its base id, with the shift carried into
 * the suggestion.
 */
#include "epg/monitoring/near_miss.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace epg::monitoring {
namespace {

bool is_separator(char c) { return c == '.' || c == '-' || c == '_' || c == ' ' || c == '@'; }

// Lower case only: near_miss_keys lowers its text first, while shifted_base keeps the case and
// tests capitals itself.
bool is_letter(char c) { return c >= 'a' && c <= 'z'; }

// The quality suffixes guides append, the longer before those they end with ("uhd" before "hd").
constexpr std::string_view kQualitySuffixes[] = {"uhd", "fhd", "hd", "sd", "4k"};

bool has_content(std::string_view text) {
  for (const char c : text) {
    if (!is_separator(c)) return true;
  }
  return false;
}

// text as it is, and without each quality suffix at its end (with the separators before it) that
// leaves something other than separators.
std::vector<std::string_view> with_and_without_quality(std::string_view text) {
  // The returned views point into the caller's text, which must outlive them.
  std::vector<std::string_view> forms{text};
  for (const std::string_view suffix : kQualitySuffixes) {
    // Each suffix is tested against the whole text, not against an already shortened form. So "bbc
    // uhd" gives "bbc uhd", "bbc" and, through "hd", also "bbc u".
    if (!text.ends_with(suffix)) continue;
    std::string_view rest = text.substr(0, text.size() - suffix.size());
    while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
    if (has_content(rest)) forms.push_back(rest);
  }
  return forms;
}

// Whether text is a YAML plain scalar that reads back as this very string.
bool plain_in_yaml(std::string_view text) {
  if (text.empty()) return false;
  const char first = text.front();
  // Requiring a letter first sends numbers, signs and other special openings to the quoted form,
  // so "3sat.de" is quoted although YAML might read it as a string anyway.
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return false;
  for (const char c : text) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Spaces, colons, commas, braces and "#" are left out, which also keeps a plain scalar whole
    // inside the braces that channel_map_line writes.
    if (!word && c != '.' && c != '_' && c != '-' && c != '+' && c != '@' && c != '/') {
      return false;
    }
  }
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The words YAML reads as booleans or null.
  for (const std::string_view word :
       {"y", "n", "yes", "no", "on", "off", "true", "false", "null"}) {
    if (lower == word) return false;
  }
  return true;
}

std::string yaml_scalar(const std::string& text) {
  if (plain_in_yaml(text)) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    // A plain char may be signed; without the cast, bytes of multi-byte UTF-8 characters could
    // compare below 0x20 and be escaped one by one.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      // A newline (byte 10) becomes \x0a, so the scalar stays on one line.
      quoted += "\\x";
      quoted.push_back(kHex[byte >> 4]);
      quoted.push_back(kHex[byte & 0xf]);
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "\"";
}

// A "+1" channel's base id and shift: the tvgid without "+1", "plus1" or "+2" (any case, with
// the separators before it) at its end or before a country ending of two or three letters.
struct ShiftedBase {
  std::string id;
  int shift_minutes;
};

// For "BBC1+1.uk" the country ".uk" is set aside, "+1" is taken off "BBC1+1", and the result is
// "BBC1.uk" with 60 minutes. The case of the id is kept, as near_miss_keys lowers it later.
std::optional<ShiftedBase> shifted_base(const std::string& tvgid) {
  std::string_view name = tvgid;
  std::string_view country;
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    const std::string_view tail = name.substr(dot + 1);
    bool letters = tail.size() == 2 || tail.size() == 3;
    for (const char c : tail) letters = letters && (is_letter(c) || (c >= 'A' && c <= 'Z'));
    if (letters) {
      // The country keeps its dot here, so that it can be put straight back behind the shortened
      // name.
      country = name.substr(dot);
      name = name.substr(0, dot);
    }
  }
  static constexpr std::pair<std::string_view, int> kSuffixes[] = {
      {"plus1", 60}, {"+1", 60}, {"+2", 120}};
  for (const auto& [suffix, minutes] : kSuffixes) {
    // Guards the subtraction below against wrapping round, and rules out a name that is nothing
    // but the suffix.
    if (name.size() <= suffix.size()) continue;
    std::string end(name.substr(name.size() - suffix.size()));
    for (char& c : end) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (end != suffix) continue;
    std::string_view rest = name.substr(0, name.size() - suffix.size());
    while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
    if (!has_content(rest)) continue;
    return ShiftedBase{std::string(rest) + std::string(country), minutes};
  }
  return std::nullopt;
}

}  // namespace

// Gives the distinct keys of an id. "BBC One HD.uk" gives "bbconehduk" and "bbconeuk", and
// "BBC-One.uk@HD" gives "bbconeukhd" and "bbconeuk", so the two are alike through "bbconeuk".
std::vector<std::string> near_miss_keys(const std::string& id) {
  std::string lower = id;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> keys;
  // An id that is empty or all separators would reduce to an empty key and match others like it,
  // so it gets no keys.
  if (!has_content(lower)) return keys;
  // A suffix at the very end ("ZDF HD", "BBCOne.uk@HD"), then one before a country ending of two
  // or three letters after a dot ("BBC1HD.uk").
  for (const std::string_view whole : with_and_without_quality(lower)) {
    std::string_view name = whole;
    std::string_view country;
    if (const std::size_t dot = whole.rfind('.'); dot != std::string_view::npos) {
      const std::string_view tail = whole.substr(dot + 1);
      bool letters = tail.size() == 2 || tail.size() == 3;
      for (const char c : tail) letters = letters && is_letter(c);
      // Without content before the dot, as in ".uk", the tail is the name itself and is not split
      // off.
      if (letters && has_content(whole.substr(0, dot))) {
        name = whole.substr(0, dot);
        country = tail;
      }
    }
    for (const std::string_view form : with_and_without_quality(name)) {
      std::string key;
      key.reserve(form.size() + country.size());
      for (const char c : form) {
        if (!is_separator(c)) key.push_back(c);
      }
      // The dot is not put back, in line with the separators dropped from the name.
      key += country;
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
  }
  return keys;
}

namespace {

// Every guide id once, with the sources that carry it, and the ids under each of their forms.
class GuideIndex {
 public:
  // Ids are numbered in the order first met. The keys are worked out only on that first meeting;
  // later guides with the same id just add their source.
  explicit GuideIndex(const std::vector<GuideIds>& guides) {
    for (const GuideIds& guide : guides) {
      for (const std::string& id : guide.ids) {
        const auto [it, added] = id_index_.try_emplace(id, ids_.size());
        if (added) {
          ids_.push_back({id, {}});
          for (std::string& key : near_miss_keys(id)) by_key_[std::move(key)].push_back(it->second);
        }
        std::vector<std::string>& sources = ids_[it->second].sources;
        // The ids of one guide are handled together, so comparing with the last source is enough
        // to keep an id repeated within that guide from naming it twice.
        if (sources.empty() || sources.back() != guide.source) sources.push_back(guide.source);
      }
    }
  }

  bool carries(const std::string& id) const { return id_index_.contains(id); }

  // The ids that share a form with id, in the order the guides list them, each once.
  std::vector<NearMissCandidate> like(const std::string& id) const {
    std::vector<std::size_t> found;
    for (const std::string& key : near_miss_keys(id)) {
      if (const auto it = by_key_.find(key); it != by_key_.end()) {
        found.insert(found.end(), it->second.begin(), it->second.end());
      }
    }
    // Several keys can lead to the same id. Sorting the positions brings these repeats together
    // for unique and also restores the order of first meeting.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<NearMissCandidate> candidates;
    candidates.reserve(found.size());
    for (const std::size_t index : found) candidates.push_back(ids_[index]);
    return candidates;
  }

 private:
  std::unordered_map<std::string, std::size_t> id_index_;
  std::vector<NearMissCandidate> ids_;
  // Holds positions in ids_ rather than pointers, which would dangle when the vector grows.
  std::unordered_map<std::string, std::vector<std::size_t>> by_key_;
};

}  // namespace

std::vector<NearMiss> near_misses(const std::vector<std::string>& listed,
                                  const std::vector<GuideIds>& guides) {
  std::vector<ListedId> ids;
  ids.reserve(listed.size());
  // No mapping and no shift, so each tvgid is looked up under its own name.
  for (const std::string& tvgid : listed) ids.push_back({tvgid, {}, 0});
  return near_misses(ids, guides);
}

std::vector<NearMiss> near_misses(const std::vector<ListedId>& listed,
                                  const std::vector<GuideIds>& guides) {
  const GuideIndex index(guides);
  std::vector<NearMiss> misses;
  std::unordered_set<std::string> seen;
  for (const ListedId& channel : listed) {
    const std::string& wanted = channel.mapped_to.empty() ? channel.tvgid : channel.mapped_to;
    // The tvgid is recorded as seen only once the other tests have failed, so a repeated tvgid
    // yields one miss, from its first entry that no guide carries. The carries test is exact, case
    // included.
    if (channel.tvgid.empty() || index.carries(wanted) || !seen.insert(channel.tvgid).second) {
      continue;
    }
    NearMiss miss{
        channel.tvgid, index.like(wanted), channel.mapped_to, channel.shift_minutes, {}, 0};
    // An operator's mapping already says which guide and shift are meant, so a base is sought only
    // without one.
    if (channel.mapped_to.empty()) {
      if (const std::optional<ShiftedBase> base = shifted_base(channel.tvgid)) {
        // The base id itself is among the results when a guide carries it, since it shares its own
        // keys.
        miss.base_candidates = index.like(base->id);
        miss.base_shift_minutes = base->shift_minutes;
      }
    }
    // A miss is returned even without candidates; AutoMapState::update reads a missing entry as a
    // channel that some source carries.
    misses.push_back(std::move(miss));
  }
  return misses;
}

std::string near_miss_message(const NearMiss& miss) {
  std::string message = "no guide for " + miss.tvgid;
  if (!miss.mapped_to.empty()) message += " (mapped to " + miss.mapped_to + ")";
  for (const NearMissCandidate& candidate : miss.candidates) {
    message += "; " + candidate.id + " is in ";
    for (std::size_t i = 0; i < candidate.sources.size(); ++i) {
      if (i > 0) message += ", ";
      message += candidate.sources[i];
    }
  }
  // Base candidates show up only in these suggestions, not in the list of sources above.
  const std::vector<std::string> lines = near_miss_suggestions(miss);
  for (std::size_t i = 0; i < lines.size(); ++i) message += (i == 0 ? "; " : " or ") + lines[i];
  return message;
}

std::vector<std::string> near_miss_suggestions(const NearMiss& miss) {
  std::vector<std::string> lines;
  for (const NearMissCandidate& candidate : miss.candidates) {
    // A shift the operator already set is carried over, so the suggestion changes only the guide
    // id.
    lines.push_back(channel_map_line(miss.tvgid, candidate.id, miss.shift_minutes));
  }
  for (const NearMissCandidate& candidate : miss.base_candidates) {
    lines.push_back(channel_map_line(miss.tvgid, candidate.id, miss.base_shift_minutes));
  }
  return lines;
}

// A shift of 0 gives the short form. "BBC1+1.uk" read from "BBC1.uk" an hour later gives
// "channel_map:  BBC1+1.uk: {guide: BBC1.uk, shift: 60}".
std::string channel_map_line(const std::string& tvgid, const std::string& guide,
                             int shift_minutes) {
  std::string line = "channel_map:  " + yaml_scalar(tvgid) + ": ";
  if (shift_minutes == 0) return line + yaml_scalar(guide);
  return line + "{guide: " + yaml_scalar(guide) + ", shift: " + std::to_string(shift_minutes) + "}";
}

}  // namespace epg::monitoring
