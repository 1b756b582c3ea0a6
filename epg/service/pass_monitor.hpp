// The pass monitor: what an operator watches of a pass, completed into its report each time the
// report is handed over. Coverage counts from the latest channel list of records (also in a pass
// in which no channel phase ran) against the guides the hold knows of; near misses from the
// channel ids the pass's guide files carried; each source's horizons from its own channel phase;
// its health (stale, shrunk) judged once per pass and kept across restarts in the state directory
// (StateDirectory); with fill_gaps, what each source filled in the merged guides, its share judged
// at the end of the pass; and, at the end of the pass, the metrics file.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "epg/guide/channel_phase.hpp"
#include "epg/monitoring/fill_share.hpp"
#include "epg/monitoring/programme_faults_health.hpp"
#include "epg/monitoring/source_health.hpp"
#include "epg/service/channel_list.hpp"
#include "epg/service/fill_gaps.hpp"
#include "epg/service/pass_channel_map.hpp"
#include "epg/service/pass_coverage.hpp"
#include "epg/service/pass_report.hpp"
#include "epg/service/service_host.hpp"
#include "epg/service/state_directory.hpp"

namespace epg {

// What the last attempt of one source of the pass saw of its guide: the outcomes of the channels
// its channel phase stored and the channel ids its guide files carry.
struct SourceGuideSeen {
  bool phase_ran = false;
  std::vector<guide::ChannelOutcome> stored;
  std::unordered_set<std::string> channel_ids;
};

class PassMonitor {
 public:
  PassMonitor(ServiceHost& host, const StateDirectory& state) : host_(host), state_(state) {}

  // Reads the sources' health from the state directory `dir`, once, at start (native work): a
  // missing file silently, an unusable one (or the part of one that is damaged) ignored. Returns
  // the WARNING record that says what was ignored; empty: none. Health read with damage is
  // rewritten at the end of the pass.
  std::string read_health(const DirectoryRef& dir);

  // Where the metrics go after every pass; none: nowhere.
  void set_metrics_file(std::optional<std::string> file) { metrics_file_ = std::move(file); }
  // epg.yml's channel_map and auto_map, which the near misses are looked for by and which
  // auto_map's entries join.
  void set_channel_map(const std::map<std::string, config::ChannelMapping>& entries,
                       config::AutoMap mode) {
    channel_map_.configure(entries, mode);
  }
  // The map the channel phases of the pass read by; null when it maps nothing.
  const guide::ChannelMap* channel_map() const { return channel_map_.map(); }
  // With fill_gaps: the merged guides whose figures each report shows; null: none.
  void set_fill(const FillGaps* fill) { fill_ = fill; }

  // A pass of `sources` begins.
  void begin_pass(std::size_t sources);
  // An attempt of source `index` begins: what its attempt sees replaces what an earlier one saw.
  SourceGuideSeen& begin_attempt(std::size_t index);
  // An attempt of the source shown as `shown` ended, at `wall` on the wall clock; ok: it succeeded.
  void attempt_ended(const std::string& shown, bool ok, double wall);

  // Completes report as of `wall`: the coverage of `latest` (the latest channel list of
  // records; null: none known) against `guides`, the channels without a guide and their near
  // misses, the channel map's unused entries and automatic mappings (those of the next pass
  // made at the end of the pass), each source's horizon and latest success, and its stale and
  // shrunk flags. Each
  // source's health is judged once per pass (a WARNING record for each change): after its
  // successful attempt, or at the end of the pass (pass_over) for one whose last attempt
  // failed. With fill_gaps, once the pass wrote its merged guides, what each source filled in
  // them; at the end of the pass each source's filled share is judged (a WARNING record for one
  // whose share keeps growing). The end of the pass also keeps the health (when it changed; a
  // failure is one WARNING record) and rewrites the metrics file.
  void complete(PassReport& report, const ChannelList* latest, const GuidesByKey& guides,
                double wall, bool pass_over);

 private:
  void add_coverage(PassReport& report, const ChannelList* latest, const GuidesByKey& guides,
                    std::int64_t now, bool pass_over);
  void judge_sources(PassReport& report, std::int64_t now, bool pass_over);
  void report_filled(PassReport& report, bool pass_over);
  // Judges the faults inside the guides of source's successful attempt: a WARNING record when
  // they appear, change by more than half or are gone.
  void judge_faults(const SourceReport& source);
  void keep_health();
  void write_metrics(const PassReport& report, const std::string& file);

  ServiceHost& host_;
  const StateDirectory& state_;
  std::optional<std::string> metrics_file_;
  PassChannelMap channel_map_;
  // By index of the pass's sources.
  std::vector<SourceGuideSeen> seen_;
  // Whether each source of the pass had its health judged (SourceHealth, once per pass).
  std::vector<bool> health_judged_;
  monitoring::SourceHealth health_;
  monitoring::ProgrammeFaultsHealth faults_health_;
  // The health's text as its file last held it; nothing when unknown.
  std::optional<std::string> health_written_;
  // The wall-clock end of each source's latest successful attempt, by its shown name.
  std::map<std::string, double> last_success_;
  const FillGaps* fill_ = nullptr;
  monitoring::FillShare fill_share_;
};

}  // namespace epg
