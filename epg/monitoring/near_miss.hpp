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

// "no guide for BBC1.uk; bbc1.uk is in <source>", each candidate "; <id> is in <source>, ...";
// "no guide for <tvgid>" alone without candidates.
std::string near_miss_message(const NearMiss& miss);

}  // namespace epg::monitoring
