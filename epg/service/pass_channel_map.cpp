/*
 * Holds one map from listed tvgids to guide ids, made of the configured entries and, with
 * automatic mapping on, of entries derived from near misses. The derived ones are kept in
 * auto_mapped_ and copied into map_ by use_auto_mapped after each change. near_misses only reads
 * the map, while map_channels may change it at the end of a pass.
 */
#include "epg/service/pass_channel_map.hpp"

#include <utility>

#include "epg/service/attempt.hpp"

namespace epg {

void PassChannelMap::configure(const std::map<std::string, config::ChannelMapping>& entries,
                               config::AutoMap mode) {
  map_ = channel_map_of(entries);
  auto_map_ = mode == config::AutoMap::kUnique;
  // map_ was just rebuilt from the configured entries alone, so mappings already found are put
  // back; otherwise a second configure would drop them.
  if (auto_map_) use_auto_mapped();
}

void PassChannelMap::use_auto_mapped() {
  guide::MappedGuides automatic;
  for (const auto& [tvgid, mapping] : auto_mapped_.mappings()) {
    // A near miss yields only another id, so an automatic entry has no time shift.
    automatic.emplace(tvgid, guide::MappedGuide{mapping.guide, 0});
  }
  map_.set_automatic(automatic);
}

std::vector<monitoring::NearMiss> PassChannelMap::near_misses(
    const std::vector<std::string>& without_guide,
    const std::vector<monitoring::GuideIds>& carried) const {
  const guide::MappedGuides& entries = map_.entries();
  if (entries.empty()) return monitoring::near_misses(without_guide, carried);
  // A channel the operator mapped is looked for by the id it is mapped to.
  std::vector<monitoring::ListedId> listed;
  listed.reserve(without_guide.size());
  for (const std::string& tvgid : without_guide) {
    const auto mapped = entries.find(tvgid);
    if (mapped == entries.end()) {
      listed.push_back({tvgid, {}, 0});
    } else {
      listed.push_back({tvgid, mapped->second.guide, mapped->second.shift_minutes});
    }
  }
  return monitoring::near_misses(listed, carried);
}

std::vector<std::string> PassChannelMap::map_channels(
    PassReport& report, const std::vector<guide::ChannelOutcome>& list,
    const std::vector<monitoring::GuideIds>& carried, bool pass_over) {
  // The report can be completed several times in a pass; without this the loop below would append
  // the same mappings again.
  report.auto_mapped.clear();
  std::vector<std::string> lines;
  if (map_.entries().empty() && !auto_map_) return lines;
  std::vector<std::string> listed;
  for (const guide::ChannelOutcome& channel : list) {
    if (channel.tvgid && !channel.tvgid->empty()) listed.push_back(*channel.tvgid);
  }
  // With an empty list each entry would look unused, so the report then keeps the unused_map it
  // had.
  if (!list.empty()) report.unused_map = map_.unused(listed);
  // Once per pass, and only when some guide was read: a pass whose every source failed says
  // nothing of which ids the guides carry.
  if (auto_map_ && pass_over && !carried.empty()) {
    // This has to follow unused, which needs the explicitly mapped channels in the list. They
    // leave it here so that no automatic mapping is made for a channel the operator mapped.
    std::erase_if(listed, [this](const std::string& tvgid) { return map_.is_explicit(tvgid); });
    // The near misses are sought for the listed channels by their own tvgid, whether or not they
    // have a guide. A channel that got its guide through an automatic mapping is thus still found
    // and keeps that mapping.
    lines = auto_mapped_.update(listed, monitoring::near_misses(listed, carried));
    use_auto_mapped();
  }
  for (const auto& [tvgid, mapping] : auto_mapped_.mappings()) {
    report.auto_mapped.push_back(mapping);
  }
  return lines;
}

}  // namespace epg
