#include "epg/monitoring/near_miss.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace epg::monitoring {
namespace {

bool is_separator(char c) { return c == '.' || c == '-' || c == '_' || c == ' ' || c == '@'; }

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
  std::vector<std::string_view> forms{text};
  for (const std::string_view suffix : kQualitySuffixes) {
    if (!text.ends_with(suffix)) continue;
    std::string_view rest = text.substr(0, text.size() - suffix.size());
    while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
    if (has_content(rest)) forms.push_back(rest);
  }
  return forms;
}

}  // namespace

std::vector<std::string> near_miss_keys(const std::string& id) {
  std::string lower = id;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> keys;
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
      key += country;
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
  }
  return keys;
}

std::vector<NearMiss> near_misses(const std::vector<std::string>& listed,
                                  const std::vector<GuideIds>& guides) {
  // Every guide id once, with the sources that carry it, and the ids under each of their forms.
  std::unordered_map<std::string, std::size_t> id_index;
  std::vector<NearMissCandidate> ids;
  std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  for (const GuideIds& guide : guides) {
    for (const std::string& id : guide.ids) {
      const auto [it, added] = id_index.try_emplace(id, ids.size());
      if (added) {
        ids.push_back({id, {}});
        for (std::string& key : near_miss_keys(id)) by_key[std::move(key)].push_back(it->second);
      }
      std::vector<std::string>& sources = ids[it->second].sources;
      if (sources.empty() || sources.back() != guide.source) sources.push_back(guide.source);
    }
  }

  std::vector<NearMiss> misses;
  std::unordered_set<std::string> seen;
  for (const std::string& tvgid : listed) {
    if (tvgid.empty() || id_index.contains(tvgid) || !seen.insert(tvgid).second) continue;
    std::vector<std::size_t> found;
    for (const std::string& key : near_miss_keys(tvgid)) {
      if (const auto it = by_key.find(key); it != by_key.end()) {
        found.insert(found.end(), it->second.begin(), it->second.end());
      }
    }
    // In the order the guides list them, each once.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    NearMiss miss{tvgid, {}};
    for (const std::size_t index : found) miss.candidates.push_back(ids[index]);
    misses.push_back(std::move(miss));
  }
  return misses;
}

std::string near_miss_message(const NearMiss& miss) {
  std::string message = "no guide for " + miss.tvgid;
  for (const NearMissCandidate& candidate : miss.candidates) {
    message += "; " + candidate.id + " is in ";
    for (std::size_t i = 0; i < candidate.sources.size(); ++i) {
      if (i > 0) message += ", ";
      message += candidate.sources[i];
    }
  }
  return message;
}

}  // namespace epg::monitoring
