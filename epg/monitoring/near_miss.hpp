// Listed channels that no guide carries, with the guide ids they may have meant: ids that differ
// only in case, in separators (dots, dashes, underscores, spaces, '@') or in a trailing quality
// suffix (hd, sd, uhd, fhd, 4k, with or without a separator, also before a ".uk"-style country
// ending). This only reports: matching a channel to its programmes stays exact.
#pragma once

#include <string>
#include <vector>

namespace epg::monitoring {

// The channel ids one source's guide files carry.
struct GuideIds {
  std::string source;  // the URL as shown
  std::vector<std::string> ids;
};

struct NearMissCandidate {
  std::string id;                    // as the guide spells it
  std::vector<std::string> sources;  // that carry it, in the order given
};

// A listed tvgid that no source carries exactly.
struct NearMiss {
  std::string tvgid;
  std::vector<NearMissCandidate> candidates;  // in the order the sources list them; may be none
  // The id looked for when the operator mapped the channel to another one ("": its tvgid), and
  // the entry's shift, kept in the lines suggested for it.
  std::string mapped_to;
  int shift_minutes = 0;
  // For a tvgid that ends in "+1", "plus1" or "+2" (before a country ending, if any): the ids
  // like its base id ("BBC1.uk" of "BBC1+1.uk"), and the shift that takes the base's times.
  std::vector<NearMissCandidate> base_candidates;
  int base_shift_minutes = 0;
};

// A listed channel as the near-miss rule looks for it: its tvgid, or the id its guide is read
// from when the operator mapped it (with the entry's shift).
struct ListedId {
  std::string tvgid;
  std::string mapped_to;  // "": not mapped
  int shift_minutes = 0;
};

// The forms an id may be meant as: lower-case ASCII without separators, as it is and without
// each quality suffix it may end with ("zdfhd" is "zdf" with "hd", or "zd" with "fhd"). Two ids
// that share a form differ only as above. No form for an id of separators alone.
std::vector<std::string> near_miss_keys(const std::string& id);

// For each distinct non-empty listed tvgid that no source carries, in listed order, the guide ids
// that share a form with it. Guide ids are indexed once by their forms, so the cost grows with the
// number of ids plus the number of listed channels, not their product.
std::vector<NearMiss> near_misses(const std::vector<std::string>& listed,
                                  const std::vector<GuideIds>& guides);
// The same for channels some of which are mapped: a mapped one is a near miss when no source
// carries the id it is mapped to, and its candidates are those like that id.
std::vector<NearMiss> near_misses(const std::vector<ListedId>& listed,
                                  const std::vector<GuideIds>& guides);

// "no guide for BBC1.uk; bbc1.uk is in <source>", each candidate "; <id> is in <source>, ...";
// "no guide for <tvgid>" alone without candidates; a mapped channel "no guide for <tvgid>
// (mapped to <id>)". Then the lines that would take the candidates, as below.
std::string near_miss_message(const NearMiss& miss);

// The `channel_map` entries that would read the channel from each candidate, then from each base
// candidate with its shift, as lines to paste: "channel_map:  BBC1.uk: bbc1.uk",
// "channel_map:  BBC1+1.uk: {guide: bbc1.uk, shift: 60}". An id that YAML would not read back
// as that string is double-quoted.
std::vector<std::string> near_miss_suggestions(const NearMiss& miss);

// The entry line for tvgid read from guide shifted by shift_minutes, as above.
std::string channel_map_line(const std::string& tvgid, const std::string& guide, int shift_minutes);

}  // namespace epg::monitoring
