// How far ahead the stored guides reach: per channel, per source and per pass, and how a horizon
// reads for people. Times are UTC seconds since the epoch; a horizon is a guide's end minus now,
// negative once the guide has run out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace epg::monitoring {

// The end of one channel's guide, fed programme by programme: a programme ends at its stop, or
// at its start when it has none, and the guide ends where its latest programme ends.
class GuideEnd {
 public:
  void add(std::int64_t start, std::optional<std::int64_t> stop) noexcept;
  // Nothing until a programme was added.
  std::optional<std::int64_t> get() const noexcept { return end_; }

 private:
  std::optional<std::int64_t> end_;
};

// One channel's horizon, named by its tvgid.
struct ChannelHorizon {
  std::string tvgid;
  std::int64_t seconds = 0;

  bool operator==(const ChannelHorizon&) const = default;
};

// The spread of a set of channel horizons.
struct HorizonSummary {
  std::optional<std::int64_t> latest_end;  // the latest guide end of them all
  // The shortest horizon; of tied channels the first in the order given.
  std::optional<ChannelHorizon> shortest;
  // The median; of an even count the lower of the two middle ones, so that it is always the
  // horizon of a real channel and never overstates.
  std::optional<std::int64_t> median;
};

// A channel whose guide one source stored in this pass.
struct StoredChannel {
  std::string tvgid;
  std::int64_t guide_end = 0;
};

// What a source's stored guides cover: its latest programme end and its shortest and median
// channel horizon. All empty when it stored nothing.
HorizonSummary source_coverage(const std::vector<StoredChannel>& stored, std::int64_t now);

// A channel of the channel list as the pass left it.
struct ListedChannel {
  std::string tvgid;       // as listed; an empty one has no guide by design and is not counted
  bool has_guide = false;  // a guide with programmes was stored in this pass or is still held
  std::optional<std::int64_t> guide_end;  // of that guide, when known
};

struct PassCoverage {
  std::size_t listed = 0;                  // channels with a tvgid
  std::size_t with_guide = 0;              // of them, those with a guide at the end of the pass
  std::vector<std::string> without_guide;  // the tvgids of the others, in listed order
  std::vector<ChannelHorizon> horizons;    // of the channels with a guide end, in listed order
  HorizonSummary summary;                  // of those horizons
};

PassCoverage pass_coverage(const std::vector<ListedChannel>& channels, std::int64_t now);

// A horizon for people, cut towards zero so that it never promises more than there is: under an
// hour in minutes ("45 min"), under a day in hours ("3 h"), else in days with one decimal
// ("6.2 days"). Negative horizons (a guide that has run out) carry a minus sign ("-3 h").
std::string format_horizon(std::int64_t seconds);

// The figures of the coverage part of a pass's status.
struct CoverageStatus {
  std::size_t pass = 0;
  std::size_t sources_ok = 0;
  std::size_t sources = 0;
  std::size_t channels_with_guide = 0;
  std::size_t channels_listed = 0;
  std::optional<std::int64_t> median_horizon;
  std::optional<ChannelHorizon> shortest;
};

// "pass 12: 3/3 sources ok, 998/1000 channels with a guide, 6.2 days ahead (shortest 3 h: <id>)";
// without a median the line ends after "with a guide", without a shortest after "ahead". One
// line of valid UTF-8 whatever the tvgid holds.
std::string coverage_status_line(const CoverageStatus& status);

}  // namespace epg::monitoring
