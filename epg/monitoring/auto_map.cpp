/*
 * Compares the single-candidate near misses of the latest pass with the mappings kept from the
 * pass before, and words the differences. The new set is built whole first, then old and new are
 * walked against each other, and only then does it replace the stored one. Both are ordered maps,
 * which is what puts the lines in tvgid order.
 */
#include "epg/monitoring/auto_map.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace epg::monitoring {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string begins(const AutoMapping& mapping) {
  return "auto_map: reading " + mapping.tvgid + " from " + mapping.guide +
         ", the one id like it, in " + joined(mapping.sources);
}

// Why the mapping of tvgid to guide ends: what the latest pass saw of tvgid, if anything.
std::string ends(const AutoMapping& mapping, const NearMiss* miss, bool listed) {
  // Being listed is tested first, because a tvgid outside considered has no meaningful near miss.
  // A null miss for a listed tvgid means that it was not missing at all.
  std::string reason;
  if (!listed) {
    reason = mapping.tvgid + " is no longer listed or is mapped in channel_map";
  } else if (miss == nullptr) {
    reason = "a source carries " + mapping.tvgid + " itself";
  } else if (miss->candidates.empty()) {
    reason = "no source carries " + mapping.guide + " or an id like it";
  } else if (miss->candidates.size() > 1) {
    std::vector<std::string> ids;
    for (const NearMissCandidate& candidate : miss->candidates) ids.push_back(candidate.id);
    reason = "more than one id is like it: " + joined(ids);
  } else {
    // Reached with exactly one candidate, which differs from mapping.guide, since update skips a
    // mapping whose guide is unchanged.
    reason = "the one id like it is now " + miss->candidates.front().id;
  }
  return "auto_map: no longer reading " + mapping.tvgid + " from " + mapping.guide + " (" +
         joined(mapping.sources) + "): " + reason;
}

}  // namespace

std::vector<std::string> AutoMapState::update(const std::vector<std::string>& considered,
                                              const std::vector<NearMiss>& misses) {
  const std::unordered_set<std::string> listed(considered.begin(), considered.end());
  std::unordered_map<std::string, const NearMiss*> miss_of;
  for (const NearMiss& miss : misses) miss_of.emplace(miss.tvgid, &miss);

  std::map<std::string, AutoMapping> next;
  for (const NearMiss& miss : misses) {
    if (miss.candidates.size() != 1 || listed.count(miss.tvgid) == 0) continue;
    const NearMissCandidate& only = miss.candidates.front();
    next.emplace(miss.tvgid, AutoMapping{miss.tvgid, only.id, only.sources});
  }
  std::vector<std::string> lines;
  for (const auto& [tvgid, mapping] : mappings_) {
    const auto now = next.find(tvgid);
    // Only the guide decides whether a mapping goes on; a change in its sources alone is stored
    // without a line. A changed guide gives two lines, one here and one in the loop below.
    if (now != next.end() && now->second.guide == mapping.guide) continue;
    const auto miss = miss_of.find(tvgid);
    lines.push_back(
        ends(mapping, miss == miss_of.end() ? nullptr : miss->second, listed.count(tvgid) != 0));
  }
  for (const auto& [tvgid, mapping] : next) {
    const auto before = mappings_.find(tvgid);
    if (before == mappings_.end() || before->second.guide != mapping.guide) {
      lines.push_back(begins(mapping));
    }
  }
  mappings_ = std::move(next);
  return lines;
}

}  // namespace epg::monitoring
