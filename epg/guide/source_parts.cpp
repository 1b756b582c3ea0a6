/*
 * Keeps the latest part per source and tvgid in a nested map, packed by put() and unpacked by
 * current(). Both current() and prune() judge age through the same is_current(), so a part that
 * has expired but is not yet pruned is still never returned. Nothing expires by itself: memory is
 * given back when prune() runs or put() replaces a part.
 */
#include "epg/guide/source_parts.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <zlib.h>

#include "epg/guide/held_guides.hpp"

namespace epg::guide {
namespace {

// Deflated at the fastest level: the parts are packed every pass, and unpacked as often.
std::string deflated(const std::string& text) {
  // size goes in as the room available, the worst case for this input, and comes back as the
  // length really used.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_BEST_SPEED) != Z_OK) {
    throw std::bad_alloc();
  }
  packed.resize(size);
  // The worst-case buffer would otherwise stay allocated for as long as the part is held.
  packed.shrink_to_fit();
  return packed;
}

// size must be the exact length before packing, which is why Held keeps json_size beside the
// deflated bytes.
void inflate_into(const std::string& packed, std::size_t size, std::string& text) {
  text.resize(size);
  uLongf got = static_cast<uLongf>(size);
  if (uncompress(reinterpret_cast<Bytef*>(text.data()), &got,
                 reinterpret_cast<const Bytef*>(packed.data()),
                 static_cast<uLong>(packed.size())) != Z_OK ||
      got != size) {
    throw std::bad_alloc();  // only memory can fail a text this process deflated itself
  }
}

}  // namespace

void SourceParts::put(const std::string& source, const std::string& tvgid, ChannelPart part,
                      std::int64_t now) {
  Held held;
  held.packed = deflated(part.json);
  held.json_size = part.json.size();
  held.object_ends.assign(part.object_ends.begin(), part.object_ends.end());
  held.times.reserve(2 * part.times.size());
  for (const ChannelProgrammes::Times& t : part.times) {
    // Two numbers per programme, start at 2 * i and stop at 2 * i + 1. A start of 100 without a
    // stop is held as 100, kNoTime; current() relies on this layout.
    held.times.push_back(t.start.value_or(kNoTime));
    held.times.push_back(t.stop.value_or(kNoTime));
  }
  held.guide_end = part.guide_end;
  held.stored_at = now;
  // Creates the source's map on its first part, and overwrites whatever was held for this tvgid.
  parts_[source][tvgid] = std::move(held);
}

bool SourceParts::is_current(const Held& held, std::int64_t now) {
  // The qualification is needed: inside the class, the plain name would find this member instead
  // of the namespace's function.
  return guide::is_current(HeldGuide{held.stored_at, {}, held.guide_end}, now);
}

bool SourceParts::current(const std::string& source, const std::string& tvgid, std::int64_t now,
                          ChannelPart& into) const {
  const auto of_source = parts_.find(source);
  if (of_source == parts_.end()) return false;
  const auto found = of_source->second.find(tvgid);
  // Age is tested before anything is written to into, so a miss leaves the caller's part as it
  // was.
  if (found == of_source->second.end() || !is_current(found->second, now)) return false;
  const Held& held = found->second;
  inflate_into(held.packed, held.json_size, into.json);
  into.object_ends.assign(held.object_ends.begin(), held.object_ends.end());
  // Six held numbers make three programmes.
  into.times.resize(held.times.size() / 2);
  const auto time = [](std::int64_t t) -> std::optional<std::int64_t> {
    if (t == kNoTime) return std::nullopt;
    return t;
  };
  for (std::size_t i = 0; i < into.times.size(); ++i) {
    into.times[i] = {time(held.times[2 * i]), time(held.times[2 * i + 1])};
  }
  into.guide_end = held.guide_end;
  return true;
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
    // A source left without parts goes too, so that no empty maps pile up. Both branches yield the
    // next valid iterator, as erasing invalidates the current one.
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
    // Counts the deflated JSON alone; times, object ends, keys and the maps themselves come on
    // top.
    for (const auto& entry : of_source.second) n += entry.second.packed.size();
  }
  return n;
}

}  // namespace epg::guide
