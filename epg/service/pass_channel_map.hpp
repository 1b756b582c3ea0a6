// The map the passes read listed channels by: epg.yml's channel_map, and with `auto_map: unique`
// the automatic entries, each from the end of the pass that found its one near miss to the end of
// the pass that no longer does. It also words what the report says of it: the near misses of a
// mapped channel by the id it is mapped to, the entries that name no listed channel, and the
// automatic mappings in effect.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "epg/config/config_files.hpp"
#include "epg/guide/channel_map.hpp"
#include "epg/guide/channel_phase.hpp"
#include "epg/monitoring/auto_map.hpp"
#include "epg/monitoring/near_miss.hpp"
#include "epg/service/pass_report.hpp"

namespace epg {

class PassChannelMap {
 public:
  // epg.yml's channel_map entries and auto_map.
  void configure(const std::map<std::string, config::ChannelMapping>& entries,
                 config::AutoMap mode);

  // The map a channel phase reads by; null when it maps nothing.
  const guide::ChannelMap* map() const { return map_.empty() ? nullptr : &map_; }

  // The near misses of the channels without a guide, a mapped one by the id it is mapped to.
  std::vector<monitoring::NearMiss> near_misses(
      const std::vector<std::string>& without_guide,
      const std::vector<monitoring::GuideIds>& carried) const;

  // The report's unused_map (of the latest channel list, `list`) and auto_mapped; at the end of
  // a pass (pass_over) with auto_map, the automatic entries of the next pass. Returns the lines
  // of the mappings that end and begin, a WARNING record each.
  std::vector<std::string> map_channels(PassReport& report,
                                        const std::vector<guide::ChannelOutcome>& list,
                                        const std::vector<monitoring::GuideIds>& carried,
                                        bool pass_over);

 private:
  void use_auto_mapped();

  // The operator's entries with the automatic ones of auto_map (when on).
  guide::ChannelMap map_;
  bool auto_map_ = false;
  monitoring::AutoMapState auto_mapped_;
};

}  // namespace epg
