/*
 * Builds the shared, read-only channel list, either from decoded records or from the reason they
 * could not be read, and derives each channel's keys once for its later readers.
 */
#include "epg/service/channel_list.hpp"

#include <utility>

namespace epg {

SharedChannelList channel_list_of(std::vector<guide::ChannelRecord> records, bool of_records) {
  auto list = std::make_shared<ChannelList>();
  list->of_records = of_records;
  list->channels.resize(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const guide::ChannelRecord& record = records[i];
    guide::ChannelOutcome& channel = list->channels[i];
    channel.tvgid = record.tvgid.value;
    channel.keys = guide::channel_keys(record);
  }
  list->records = std::move(records);
  // Built from list->records, as the parameter is moved from by now; the loop above reads the
  // parameter, so the move has to follow it.
  list->listed = std::make_shared<const guide::ListedChannels>(list->records);
  return list;
}

SharedChannelList unreadable_channel_list(std::string why) {
  auto list = std::make_shared<ChannelList>();
  list->unreadable = std::move(why);
  return list;
}

std::vector<std::vector<std::string>> listed_keys(const ChannelList& list) {
  std::vector<std::vector<std::string>> keys;
  keys.reserve(list.channels.size());
  for (const guide::ChannelOutcome& channel : list.channels) keys.push_back(channel.keys);
  return keys;
}

}  // namespace epg
