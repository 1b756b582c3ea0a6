// What one pass of the service did, per source and in total, and the one-line status that the
// service manager shows for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "epg/guide/programme_faults.hpp"
#include "epg/monitoring/auto_map.hpp"
#include "epg/monitoring/coverage.hpp"
#include "epg/monitoring/near_miss.hpp"

namespace epg {

// How many channels without a guide, and channels that no guide carries, a report names; the
// rest are counted.
inline constexpr std::size_t kNamedChannelsAtMost = 40;

// The last attempt of one source within a pass.
struct SourceReport {
  std::string source;                // the URL as shown: a password in it masked
  std::optional<std::string> error;  // why the attempt failed; empty when it succeeded
  std::size_t attempts = 0;          // of this source in this pass, retries included
  std::uint64_t bytes = 0;           // guide bytes downloaded
  std::size_t channels_stored = 0;   // channels whose guide with programmes was stored
  std::size_t channels_empty = 0;    // channels this source has no programmes for
  std::size_t channels_failed = 0;
  std::vector<std::string> failed_channels;  // their ids, as in "fail getting EPG for: <id>"
  std::size_t programmes = 0;                // programmes stored
  // Listed channels whose guide from this source, stored in an earlier pass and still current,
  // was held at the end of the pass (its expiry renewed) because nothing rewrote it.
  std::size_t channels_held = 0;
  double seconds = 0;  // of the last attempt
  // When the last attempt's download had to end, on the host's clock; none when the attempt
  // failed before its download.
  std::optional<double> download_deadline;
  // What the guides with programmes of its last attempt cover, from the end of the pass: the
  // latest programme end (UTC seconds) and the shortest and median channel horizon. All empty
  // when that attempt stored none.
  monitoring::HorizonSummary coverage;
  // How far ahead of the end of the pass coverage.latest_end is, in seconds.
  std::optional<std::int64_t> horizon_seconds;
  // Judged at the end of the pass, from this pass and the ones before it.
  bool stale = false;
  bool shrunk = false;
  // The wall-clock end (UTC seconds) of its latest successful attempt, in this pass or before.
  std::optional<double> last_success;
  // With fill_gaps: the programme hours this source filled in the merged guides of the latest
  // channel list, where the sources after it had none.
  std::optional<double> filled_hours;
  // What was wrong inside the guides its last attempt stored (as read), the first such
  // programme, and what mending did (none when the service does not mend guides).
  guide::FaultCounts programme_faults;
  std::optional<guide::FaultExample> fault_example;
  std::optional<guide::FaultCounts> programme_fixes;
};

struct PassReport {
  std::size_t number = 0;  // 1 for the first pass of the process
  double seconds = 0;      // from the start of the pass to the end of its latest attempt
  std::vector<SourceReport> sources;
  double ended_at = 0;  // wall-clock UTC seconds at which the report was made

  // The latest channel list as the pass leaves it: its channels with a tvgid, those with a
  // current guide (stored in this pass or held), and of the others the first
  // kNamedChannelsAtMost tvgids in listed order (channels_without_guide counts them all).
  std::size_t channels_listed = 0;
  std::size_t channels_with_guide = 0;
  std::size_t channels_without_guide = 0;
  std::vector<std::string> without_guide;
  // Of the channels without a guide, those whose tvgid no source's guide carries, each with the
  // ids it may have meant; the first kNamedChannelsAtMost of them (uncarried counts them all).
  std::size_t uncarried = 0;
  std::vector<monitoring::NearMiss> near_misses;
  // The channel_map entries whose tvgid the latest channel list does not name, and the channels
  // auto_map reads from their one near miss from the next pass on.
  std::vector<std::string> unused_map;
  std::vector<monitoring::AutoMapping> auto_mapped;
  // The horizons of the channels with a guide: the median, and the shortest with its channel.
  std::optional<std::int64_t> median_horizon;
  std::optional<monitoring::ChannelHorizon> shortest;
  // With fill_gaps: the listed channels whose merged guide has time filled by an earlier source.
  std::optional<std::size_t> channels_filled;

  std::size_t sources_ok() const;
  std::size_t channels_stored() const;
  std::size_t channels_failed() const;
  std::size_t programmes() const;
  std::size_t channels_held() const;
  std::uint64_t bytes() const;
};

// "pass 12: 3/3 sources ok, 998/1000 channels with a guide, 6.2 days ahead (shortest 3 h: <id>)",
// followed by the failed channels' count, the held channels' count, "; stale: <source>, ..." and ";
// shrunk: <source>, ..." and "; <source> failed: <error>" for every failed source. One line of
// valid UTF-8, cut (at a character) to at most kStatusLineBytes.
inline constexpr std::size_t kStatusLineBytes = 1500;
std::string status_line(const PassReport& report);

// A wall-clock reading (the host's time.time()) as whole UTC seconds, between the epoch and the
// year 9999, as the ledger of held guides takes times: a clock that says NaN or less reads as
// the epoch, where nothing is current, and no reading is cast out of range.
std::int64_t whole_seconds(double wall) noexcept;

}  // namespace epg
