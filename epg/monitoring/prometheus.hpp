// The service's metrics in the Prometheus text exposition format (version 0.0.4), for
// node_exporter's textfile collector, and the atomic rewrite of the file that collector reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epg/monitoring/programme_faults_health.hpp"

namespace epg::monitoring {

// One source's last attempt in the pass. A sample without a value (a source that never
// succeeded, one that stored nothing) is left out rather than written as 0.
struct SourceMetrics {
  std::string source;                  // the URL as shown, a password masked: the `source` label
  bool up = false;                     // the attempt succeeded
  std::optional<double> last_success;  // UTC seconds of the end of its latest successful attempt
  std::uint64_t bytes = 0;             // guide bytes downloaded
  std::size_t programmes = 0;          // programmes stored
  std::size_t channels_stored = 0;
  std::size_t channels_empty = 0;
  std::size_t channels_failed = 0;
  std::size_t channels_held = 0;
  // How far ahead of the end of the pass its latest stored programme ends, and its shortest and
  // median channel horizon; negative once run out.
  std::optional<std::int64_t> horizon_seconds;
  std::optional<std::int64_t> shortest_horizon_seconds;
  std::optional<std::int64_t> median_horizon_seconds;
  bool stale = false;
  bool shrunk = false;
  // With guides made of several sources: the programme hours its fill added to them.
  std::optional<double> filled_hours;
  // Programmes of the stored guides by fault, every kind; and, when the service mends guides,
  // the programmes mended by kind (empty otherwise: no samples).
  std::vector<FaultTally> programme_faults;
  std::vector<FaultTally> programme_fixes;
};

struct PassMetrics {
  double duration_seconds = 0;
  double end_timestamp = 0;  // UTC seconds
  std::size_t channels_listed = 0;
  std::size_t channels_with_guide = 0;
  std::optional<std::size_t> channels_filled;  // with guides made of several sources
  std::vector<SourceMetrics> sources;
};

// The whole exposition: each metric's HELP and TYPE lines, then its samples, one family after
// the other. All are gauges: each value stands for the latest pass, none accumulates.
std::string prometheus_text(const PassMetrics& metrics);

// value as the format writes a label value: `\` as `\\`, `"` as `\"`, a newline as `\n`, bytes
// that are not UTF-8 as \xNN (escaped in turn, since the format wants UTF-8).
std::string escape_label_value(std::string_view value);

// Replaces the file at path (absolute) with text so that a reader sees the old file or the new
// one, never a part: a temporary in the same directory (a dot-name that does not end in .prom,
// so the collector skips it), written, fsync'd, made readable by all (0644, whatever the umask:
// node_exporter runs as a user of its own), and renamed over path. The temporary is removed on
// failure. Throws OsError ("cannot write <path>: <strerror>", "cannot
// replace <path>: ..."), the errno and path kept.
void write_file_atomically(const std::string& path, std::string_view text);

}  // namespace epg::monitoring
