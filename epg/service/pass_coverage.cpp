/*
 * Turns channel outcomes into the input of the coverage figures. listed_coverage looks each key up
 * in the known guides, so a guide from an earlier pass counts, while stored_channels takes its
 * ends from the outcomes alone.
 */
#include "epg/service/pass_coverage.hpp"

#include <algorithm>
#include <optional>

namespace epg {

std::vector<monitoring::ListedChannel> listed_coverage(
    const std::vector<guide::ChannelOutcome>& channels, const GuidesByKey& guides,
    std::int64_t now) {
  std::vector<monitoring::ListedChannel> listed;
  listed.reserve(channels.size());
  for (const guide::ChannelOutcome& channel : channels) {
    if (!channel.tvgid) continue;  // a failed lookup: not a channel with a tvgid
    monitoring::ListedChannel entry;
    entry.tvgid = *channel.tvgid;
    for (const std::string& key : channel.keys) {
      const auto found = guides.find(key);
      if (found == guides.end() || !guide::is_current(found->second, now)) continue;
      // value_or starts the maximum at the first current guide's own end: ends of 5000 and then
      // 8000 leave guide_end at 8000.
      entry.has_guide = true;
      // A current guide always has an end.
      entry.guide_end =
          std::max(entry.guide_end.value_or(*found->second.ends), *found->second.ends);
    }
    listed.push_back(std::move(entry));
  }
  return listed;
}

std::vector<monitoring::StoredChannel> stored_channels(
    const std::vector<guide::ChannelOutcome>& outcomes) {
  std::vector<monitoring::StoredChannel> stored;
  for (const guide::ChannelOutcome& outcome : outcomes) {
    if (outcome.result != guide::ChannelOutcome::Result::kStored || !outcome.guide_end) continue;
    // An outcome without a tvgid is kept under an empty name, so its end still counts.
    stored.push_back({outcome.tvgid.value_or(""), *outcome.guide_end});
  }
  return stored;
}

}  // namespace epg
