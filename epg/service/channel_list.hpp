// The channel list of one attempt, as a value: fetched and decoded once by the host, then read by
// the channel phase, the hold and the coverage alike. Only a list of records (a JSON array of
// objects) says which channels exist; anything else the channel service answers says nothing
// about them, and so lets no held guide go.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "epg/guide/channel_phase.hpp"
#include "epg/guide/listed_channels.hpp"

namespace epg {

struct ChannelList {
  // The records as the channel phase reads them, when the body could be read as records.
  std::vector<guide::ChannelRecord> records;
  // Why the body cannot be read as records (the line the attempt fails with where its channel
  // phase begins); none when records holds them.
  std::optional<std::string> unreadable;
  // Whether the body is a list of records: then, and only then, a channel it does not name is no
  // longer listed.
  bool of_records = false;
  // Per record: its tvgid and the keys the channel phase writes it under (ChannelOutcome's tvgid
  // and keys), made once with the list.
  std::vector<guide::ChannelOutcome> channels;
  // The records as every channel phase of the list reads them, prepared once with it.
  std::shared_ptr<const guide::ListedChannels> listed;
};

using SharedChannelList = std::shared_ptr<const ChannelList>;

// The list of these records; of_records as the body said.
SharedChannelList channel_list_of(std::vector<guide::ChannelRecord> records, bool of_records);
// A body whose records cannot be read, for `why`.
SharedChannelList unreadable_channel_list(std::string why);

// The keys of every channel of a list of records, by channel.
std::vector<std::vector<std::string>> listed_keys(const ChannelList& list);

}  // namespace epg
