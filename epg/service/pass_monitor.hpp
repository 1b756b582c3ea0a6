// The pass monitor: what an operator watches of a pass, completed into its report each time the
// report is handed over. Coverage counts from the latest channel list of records (also in a pass
// in which no channel phase ran) against the guides the hold knows of; near misses from the
// channel ids the pass's guide files carried; each source's horizons from its own channel phase;
// its health (stale, shrunk) judged once per pass; and, at the end of the pass, the metrics file.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "epg/guide/channel_phase.hpp"
#include "epg/monitoring/source_health.hpp"
#include "epg/service/channel_list.hpp"
#include "epg/service/pass_coverage.hpp"
#include "epg/service/pass_report.hpp"
#include "epg/service/service_host.hpp"

namespace epg {

// What the last attempt of one source of the pass saw of its guide: its channel phase's outcomes
// and the channel ids its guide files carry.
struct SourceGuideSeen {
  bool phase_ran = false;
  std::vector<guide::ChannelOutcome> outcomes;
  std::unordered_set<std::string> channel_ids;
};

class PassMonitor {
 public:
  explicit PassMonitor(ServiceHost& host) : host_(host) {}

  // Where the metrics go after every pass; none: nowhere.
  void set_metrics_file(std::optional<std::string> file) { metrics_file_ = std::move(file); }

  // A pass of `sources` begins.
  void begin_pass(std::size_t sources);
  // An attempt of source `index` begins: what its attempt sees replaces what an earlier one saw.
  SourceGuideSeen& begin_attempt(std::size_t index);
  // An attempt of the source shown as `shown` ended, at `wall` on the wall clock; ok: it succeeded.
  void attempt_ended(const std::string& shown, bool ok, double wall);

  // Completes report as of `wall`: the coverage of `latest` (the latest channel list of
  // records; null: none known) against `guides`, the channels without a guide and their near
  // misses, each source's horizon and latest success, and its stale and shrunk flags. Each
  // source's health is judged once per pass (a WARNING record for each change): after its
  // successful attempt, or at the end of the pass (pass_over) for one whose last attempt
  // failed. The end of the pass also rewrites the metrics file.
  void complete(PassReport& report, const ChannelList* latest, const GuidesByKey& guides,
                double wall, bool pass_over);

 private:
  void add_coverage(PassReport& report, const ChannelList* latest, const GuidesByKey& guides,
                    std::int64_t now) const;
  void judge_sources(PassReport& report, std::int64_t now, bool pass_over);
  void write_metrics(const PassReport& report, const std::string& file);

  ServiceHost& host_;
  std::optional<std::string> metrics_file_;
  // By index of the pass's sources.
  std::vector<SourceGuideSeen> seen_;
  // Whether each source of the pass had its health judged (SourceHealth, once per pass).
  std::vector<bool> health_judged_;
  monitoring::SourceHealth health_;
  // The wall-clock end of each source's latest successful attempt, by its shown name.
  std::map<std::string, double> last_success_;
};

}  // namespace epg
