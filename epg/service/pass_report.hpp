// What one pass of the service did, per source and in total, and the one-line status that the
// service manager shows for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace epg {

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
};

struct PassReport {
  std::size_t number = 0;  // 1 for the first pass of the process
  double seconds = 0;      // from the start of the pass to the end of its latest attempt
  std::vector<SourceReport> sources;

  std::size_t sources_ok() const;
  std::size_t channels_stored() const;
  std::size_t channels_failed() const;
  std::size_t programmes() const;
  std::size_t channels_held() const;
  std::uint64_t bytes() const;
};

// "pass 12: 3/3 sources ok, 1000 channels, 168000 programmes, 41 s", followed by the failed
// channels' count, the held channels' count and "; <source> failed: <error>" for every failed
// source. One line.
std::string status_line(const PassReport& report);

}  // namespace epg
