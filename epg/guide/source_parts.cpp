#include "epg/guide/source_parts.hpp"

#include <algorithm>
#include <utility>

#include "epg/guide/held_guides.hpp"

namespace epg::guide {

void SourceParts::put(const std::string& source, const std::string& tvgid, ChannelPart part,
                      std::int64_t now) {
  parts_[source][tvgid] = Held{std::move(part), now};
}

bool SourceParts::is_current(const Held& held, std::int64_t now) {
  return guide::is_current(HeldGuide{held.stored_at, {}, held.part.guide_end}, now);
}

const ChannelPart* SourceParts::current(const std::string& source, const std::string& tvgid,
                                        std::int64_t now) const {
  const auto of_source = parts_.find(source);
  if (of_source == parts_.end()) return nullptr;
  const auto held = of_source->second.find(tvgid);
  if (held == of_source->second.end() || !is_current(held->second, now)) return nullptr;
  return &held->second.part;
}

void SourceParts::prune(const std::vector<std::string>& sources,
                        const std::unordered_set<std::string>& listed, std::int64_t now) {
  for (auto of_source = parts_.begin(); of_source != parts_.end();) {
    if (std::find(sources.begin(), sources.end(), of_source->first) == sources.end()) {
      of_source = parts_.erase(of_source);
      continue;
    }
    std::erase_if(of_source->second, [&](const auto& entry) {
      return listed.count(entry.first) == 0 || !is_current(entry.second, now);
    });
    of_source = of_source->second.empty() ? parts_.erase(of_source) : std::next(of_source);
  }
}

std::size_t SourceParts::parts() const noexcept {
  std::size_t n = 0;
  for (const auto& entry : parts_) n += entry.second.size();
  return n;
}

std::size_t SourceParts::bytes() const noexcept {
  std::size_t n = 0;
  for (const auto& of_source : parts_) {
    for (const auto& entry : of_source.second) n += entry.second.part.json.size();
  }
  return n;
}

}  // namespace epg::guide
