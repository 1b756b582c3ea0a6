// One channel's guide made of several sources: the winning source's programmes as they are, and
// the earlier sources' programmes where no later source has any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epg/guide/xmltv_reader.hpp"

namespace epg::guide {

// How far a programme of an earlier source may reach into time a later source covers, at its
// start or at its end, and still be kept, cut to the free time (sources disagree by minutes).
inline constexpr std::int64_t kSeamSeconds = 600;

// One source's programmes for one channel, as its channel phase read them: the JSON array,
// where each object ends in it, and each programme's times (ChannelProgrammes's fields).
struct ChannelPart {
  std::string json = "[]";
  std::vector<std::size_t> object_ends;
  std::vector<ChannelProgrammes::Times> times;
  std::optional<std::int64_t> guide_end;

  std::size_t size() const noexcept { return times.size(); }
  // Programme i's object, without the separator around it.
  std::string_view object(std::size_t i) const noexcept;
};

// The part of a channel read without error; its JSON is moved from programmes.
ChannelPart channel_part(ChannelProgrammes&& programmes);

struct MergedGuide {
  std::string json = "[]";
  std::size_t programmes = 0;
  // The latest stop of its programmes, or the start where the stop is blank.
  std::optional<std::int64_t> guide_end;
  // The source whose programmes are stored as they are: the last one with programmes.
  std::optional<std::size_t> winner;
  // Per source, in the order given: the seconds of programme time it added to the winner's.
  std::vector<std::int64_t> filled_seconds;
  // The time the guide's programmes cover in all, the winner's and the fill's.
  std::int64_t covered_seconds = 0;
};

// Merges the parts of one channel, given in the order of the sources (null or empty: the source
// has no programmes for it). The winner's programmes go in unchanged, every byte; going from the
// winner towards the first source, each source adds the programmes that fall in time no
// programme taken so far covers. A programme's time is start to stop; without a stop it ends at
// the next later start of its own part (the latest covers no time and is taken only where it
// starts in free time). A programme that reaches at most kSeamSeconds into covered time at one
// end, or both, is cut to the free time between (its start or stop rewritten); one that reaches
// further, or is covered in its middle, or has no start, is left out. With something added, the
// guide is sorted by start (stable; the winner's programmes without a start first); otherwise it
// is the winner's JSON exactly.
MergedGuide merge_guides(const std::vector<const ChannelPart*>& parts);

}  // namespace epg::guide
