/*
 * Looks a tvgid up in two maps that share no key, the operator's entries first.
 */
#include "epg/guide/channel_map.hpp"

#include <unordered_set>

namespace epg::guide {

void ChannelMap::set_automatic(const MappedGuides& automatic) {
  automatic_.clear();
  for (const auto& [tvgid, mapped] : automatic) {
    // Skipped here, so that automatic() lists no entry find would pass over.
    if (!is_explicit(tvgid)) automatic_.emplace(tvgid, mapped);
  }
}

// A pointer to an automatic entry lasts only until the next set_automatic clears that map.
const MappedGuide* ChannelMap::find(const std::string& tvgid) const {
  if (const auto found = entries_.find(tvgid); found != entries_.end()) return &found->second;
  if (automatic_.empty()) return nullptr;
  if (const auto found = automatic_.find(tvgid); found != automatic_.end()) {
    return &found->second;
  }
  return nullptr;
}

std::vector<std::string> ChannelMap::unused(const std::vector<std::string>& listed) const {
  const std::unordered_set<std::string> named(listed.begin(), listed.end());
  std::vector<std::string> unused;
  // Walking the sorted map, not listed, gives the tvgid order.
  for (const auto& [tvgid, mapped] : entries_) {
    if (named.count(tvgid) == 0) unused.push_back(tvgid);
  }
  return unused;
}

}  // namespace epg::guide
