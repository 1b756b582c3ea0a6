// Which listed channels have a guide at the end of a pass, from the guides the service knows of
// by key: the ledger of held guides, which has every guide stored in the pass and those held.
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

// The channels whose guide with programmes one source's channel phase stored, with its end.
std::vector<monitoring::StoredChannel> stored_channels(
    const std::vector<guide::ChannelOutcome>& outcomes);

}  // namespace epg
