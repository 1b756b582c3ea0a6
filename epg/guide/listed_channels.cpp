/*
 * Turns a channel list into flat arrays and three name indexes in a single constructor run;
 * afterwards there are only lookups. A first pass over the records collects keys, tvgids and file
 * names and classifies each channel. Only then are the indexes built, because they hold
 * string_views into those strings, which must no longer move or change. Lookups go from a name to
 * a group number, and from there to a span of channel numbers inside the index.
 */
#include "epg/guide/listed_channels.hpp"

#include "epg/guide/channel_phase.hpp"

namespace epg::guide {
std::string own_file_name(const std::string& guide) {
  std::string name;
  name.reserve(guide.size() + 4);
  for (const char c : guide) {
    // Dots go first, so a slash after leading dots still counts as leading: "./a.b/c" gives
    // "ab/c.xml".
    if (c != '.' && !(c == '/' && name.empty())) name.push_back(c);
  }
  name.append(".xml");
  return name;
}

std::vector<std::uint32_t> ListedChannels::Groups::build(
    const std::vector<std::pair<std::string_view, std::uint32_t>>& named) {
  group_.reserve(named.size());
  std::vector<std::uint32_t> group_of(named.size());
  std::vector<std::uint32_t> counts;
  for (std::size_t k = 0; k < named.size(); ++k) {
    const auto [where, added] =
        group_.try_emplace(named[k].first, static_cast<std::uint32_t>(counts.size()));
    if (added) counts.push_back(0);
    group_of[k] = where->second;
    ++counts[where->second];
  }
  // A counting sort: start_ holds running sums of the counts, with one extra entry that closes the
  // last group. Names a, b, a of channels 0, 1, 2 give counts {2, 1}, start_ {0, 2, 3} and
  // members_ {0, 2, 1}.
  start_.assign(counts.size() + 1, 0);
  for (std::size_t g = 0; g < counts.size(); ++g) start_[g + 1] = start_[g] + counts[g];
  members_.resize(named.size());
  std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
  for (std::size_t k = 0; k < named.size(); ++k) members_[next[group_of[k]]++] = named[k].second;
  return group_of;
}

ListedChannels::Channels ListedChannels::Groups::find(std::string_view name) const {
  const std::uint32_t* group = number(name);
  return group != nullptr ? members(*group) : Channels{};
}

const std::uint32_t* ListedChannels::Groups::number(std::string_view name) const {
  const auto found = group_.find(name);
  return found != group_.end() ? &found->second : nullptr;
}

ListedChannels::Channels ListedChannels::Groups::members(std::uint32_t group) const {
  // The group is not range-checked: it must be a number this index gave out.
  return {members_.data() + start_[group], start_[group + 1] - start_[group]};
}

ListedChannels::ListedChannels(const std::vector<ChannelRecord>& records)
    : channels_(records.size()), tvgid_text_(records.size()), own_file_(records.size()) {
  all_keys_.reserve(2 * records.size());
  std::vector<std::uint32_t> key_owner;  // per key of all_keys_, its channel
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ChannelRecord& record = records[i];
    Channel& channel = channels_[i];
    // Keys are taken before the tvgid is looked at, so skipped and failing channels have numbered
    // keys too.
    for (std::string& key : channel_keys(record)) {
      all_keys_.push_back(std::move(key));
      key_owner.push_back(static_cast<std::uint32_t>(i));
      ++channel.key_count;
    }
    if (!record.tvgid.value) {
      channel.kind = Kind::kFail;
      failing_.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    // The kind stays kSkip, its default.
    if (record.tvgid.value->empty()) continue;
    channel.kind = Kind::kRead;
    tvgid_text_[i] = *record.tvgid.value;
    own_file_[i] = own_file_name(tvgid_text_[i]);
    channel.plain =
        record.uid.value && record.id.value && own_file_[i].find('/') == std::string::npos;
    if (!channel.plain) irregular_.push_back(static_cast<std::uint32_t>(i));
  }

  std::vector<std::pair<std::string_view, std::uint32_t>> named;
  named.reserve(all_keys_.size());
  for (std::size_t k = 0; k < all_keys_.size(); ++k) named.emplace_back(all_keys_[k], key_owner[k]);
  const std::vector<std::uint32_t> slot_of_key = keys_.build(named);
  // The keys of each channel by number, and each number's first key.
  key_of_slot_.assign(keys_.size(), 0);
  std::vector<bool> seen(keys_.size(), false);
  std::size_t k = 0;
  for (Channel& channel : channels_) {
    // k runs on across channels, matching the order in which the first pass pushed the keys.
    for (std::uint8_t j = 0; j < channel.key_count; ++j, ++k) {
      const std::uint32_t slot = slot_of_key[k];
      channel.keys[j] = slot;
      if (!seen[slot]) {
        seen[slot] = true;
        key_of_slot_[slot] = static_cast<std::uint32_t>(k);
      }
    }
  }

  named.clear();
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i].kind == Kind::kRead)
      named.emplace_back(tvgid_text_[i], static_cast<std::uint32_t>(i));
  }
  tvgids_.build(named);
  named.clear();
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    // Names with a slash stay out of this index, so with_own_file finds no channel for them.
    if (channels_[i].kind == Kind::kRead && own_file_[i].find('/') == std::string::npos)
      named.emplace_back(own_file_[i], static_cast<std::uint32_t>(i));
  }
  files_.build(named);
}

const std::uint32_t* ListedChannels::slot_of(std::string_view key) const {
  return keys_.number(key);
}

}  // namespace epg::guide
