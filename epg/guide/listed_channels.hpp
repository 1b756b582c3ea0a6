// The records of one channel list, prepared once for every channel phase that reads them: each
// channel's tvgid, own guide file and keys, the list's distinct keys numbered, and indexes from a
// tvgid, a file name or a key back to the channels that have it. A service pass reads one list
// in the channel phases of all its sources; with these, each of them costs what its guide
// carries, plus one cheap step over the rest of the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "epg/guide/xmltv_reader.hpp"

namespace epg::guide {

struct ChannelRecord;

class ListedChannels final : public WantedIds {
 public:
  using Channels = std::span<const std::uint32_t>;

  // What the channel phase does with a channel, as far as its records say.
  enum class Kind : std::uint8_t {
    kSkip,  // its tvgid is "": nothing read, nothing stored
    kFail,  // its tvgid lookup failed
    kRead,  // its tvgid is a string: it reads a guide
  };

  explicit ListedChannels(const std::vector<ChannelRecord>& records);
  ListedChannels(const ListedChannels&) = delete;
  ListedChannels& operator=(const ListedChannels&) = delete;
  ~ListedChannels() override = default;

  std::size_t channel_count() const noexcept { return channels_.size(); }

  Kind kind(std::size_t channel) const { return channels_[channel].kind; }
  // kRead with a uid and an id, and an own file name without a slash: nothing but its tvgid
  // and its guide decide what becomes of it.
  bool plain(std::size_t channel) const { return channels_[channel].plain; }

  // The numbers of the channel's keys, "guide:<uid>" then "guide:<id>", of the fields with a
  // value; a channel whose uid and id are equal has one number twice.
  std::span<const std::uint32_t> key_slots(std::size_t channel) const {
    const Channel& c = channels_[channel];
    return {c.keys, c.key_count};
  }
  // The distinct keys of the list, by number.
  std::size_t key_count() const noexcept { return key_of_slot_.size(); }
  const std::string& key(std::uint32_t slot) const { return all_keys_[key_of_slot_[slot]]; }
  // The number of key, if a channel of the list has it.
  const std::uint32_t* slot_of(std::string_view key) const;

  // The channels that have this tvgid (kRead), this key number, or this own file name (the
  // tvgid without its dots, ".xml": a name with a slash is not among them).
  Channels with_tvgid(std::string_view tvgid) const { return tvgids_.find(tvgid); }
  Channels with_key(std::uint32_t slot) const { return keys_.members(slot); }
  Channels with_own_file(std::string_view name) const { return files_.find(name); }

  // The kFail channels; the kRead channels that are not plain, in list order.
  Channels failing() const { return failing_; }
  Channels irregular() const { return irregular_; }

  // The tvgids of the kRead channels.
  bool wants(std::string_view id) const override { return tvgids_.contains(id); }
  std::size_t size() const override { return tvgids_.size(); }

 private:
  // Names to the channels that have them, in list order.
  class Groups {
   public:
    // The pairs of a name and a channel, in list order; returns each pair's group, numbered in
    // order of first appearance.
    std::vector<std::uint32_t> build(
        const std::vector<std::pair<std::string_view, std::uint32_t>>& named);
    Channels find(std::string_view name) const;
    bool contains(std::string_view name) const { return group_.count(name) != 0; }
    const std::uint32_t* number(std::string_view name) const;
    Channels members(std::uint32_t group) const;
    std::size_t size() const noexcept { return start_.empty() ? 0 : start_.size() - 1; }

   private:
    std::unordered_map<std::string_view, std::uint32_t> group_;  // numbered in order of first
    std::vector<std::uint32_t> start_;                           // of each group in members_
    std::vector<std::uint32_t> members_;
  };

  struct Channel {
    Kind kind = Kind::kSkip;
    bool plain = false;
    std::uint8_t key_count = 0;
    std::uint32_t keys[2] = {0, 0};
  };

  std::vector<Channel> channels_;
  std::vector<std::string> tvgid_text_;     // per channel, of kRead
  std::vector<std::string> own_file_;       // per channel, of kRead
  std::vector<std::string> all_keys_;       // every channel's keys, in order
  std::vector<std::uint32_t> key_of_slot_;  // its first place in all_keys_
  Groups tvgids_;
  Groups keys_;
  Groups files_;
  std::vector<std::uint32_t> failing_;
  std::vector<std::uint32_t> irregular_;
};

// The own guide file of a channel read by guide id `guide`: the id without its dots (and
// without leading slashes), ".xml".
std::string own_file_name(const std::string& guide);

}  // namespace epg::guide
