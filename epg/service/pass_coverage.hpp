// Which listed channels have a guide at the end of a pass, from the guides the service knows of
// by key: the ledger of held guides, or the guides stored in this pass alone where there is none.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "epg/guide/channel_phase.hpp"
#include "epg/guide/held_guides.hpp"
#include "epg/monitoring/coverage.hpp"

namespace epg {

// Guides by key, as HeldGuides::guides() holds them.
using GuidesByKey = std::unordered_map<std::string, guide::HeldGuide>;

// The channels of a channel list (the outcomes of its channel phase, for their tvgids and keys)
// as the pass leaves them: a channel has a guide when a key of it holds a guide that is current
// at now (guide::is_current), and that guide ends where the latest of those ends.
std::vector<monitoring::ListedChannel> listed_coverage(
    const std::vector<guide::ChannelOutcome>& channels, const GuidesByKey& guides,
    std::int64_t now);

// What one source's channel phase wrote: each guide with programmes entered as stored at now
// from `source` (replacing what a source before it entered under the same key), each key given
// [] forgotten.
void enter_stored(const std::vector<guide::ChannelOutcome>& outcomes, const std::string& source,
                  std::int64_t now, GuidesByKey& guides);

// The channels whose guide with programmes one source's channel phase stored, with its end.
std::vector<monitoring::StoredChannel> stored_channels(
    const std::vector<guide::ChannelOutcome>& outcomes);

}  // namespace epg
