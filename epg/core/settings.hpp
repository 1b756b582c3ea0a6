// The service's fixed addresses, paths and periods. They are not configurable on purpose: the
// platform runs every component on one host with these values.
#pragma once

#include <cstddef>

namespace epg::settings {

inline constexpr const char* kBrokerConfigPath = "/usr/local/etc/kel/broker.yml";
inline constexpr const char* kGuideConfigPath = "/usr/local/etc/kel/epg.yml";
inline constexpr const char* kStoreHost = "127.0.0.1";
inline constexpr int kStorePort = 6378;
inline constexpr const char* kChannelServiceUrl = "http://127.0.0.1:5000/channels";
// The channel service has this long to connect, and to answer in all (seconds).
inline constexpr int kChannelServiceConnectSeconds = 10;
inline constexpr int kChannelServiceTotalSeconds = 60;
// The channel list is held in memory whole; 10,000 channels take about 1.5 MB.
inline constexpr std::size_t kChannelListMaxBytes = std::size_t{64} << 20;
inline constexpr const char* kWorkDir = "/tmp/kel/epg/";
inline constexpr const char* kUserAgent = "kel/2.3";
inline constexpr long long kGuideExpirySeconds = 4000;
// Guide downloads of a pass at once: the current source's and those of the next ones, started
// ahead of their turn. Each holds one body in the work directory until its source's turn, so
// this also bounds the bodies fetched ahead there.
inline constexpr std::size_t kTransfersAtOnce = 3;

}  // namespace epg::settings
