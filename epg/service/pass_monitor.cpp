/*
 * Fills a pass report with coverage, horizons, health flags and fill figures, and at the end of
 * the pass writes the health and the metrics. begin_pass sizes the state kept by source index,
 * begin_attempt hands out a slot to be filled, attempt_ended notes successes, and complete reads
 * them all. complete may run several times in a pass, so steps meant to happen once are guarded by
 * pass_over or health_judged_. Its order matters: judge_sources needs the coverage set just before
 * it, and the metrics copy the finished report.
 */
#include "epg/service/pass_monitor.hpp"

#include <algorithm>
#include <utility>

#include "epg/monitoring/near_miss.hpp"
#include "epg/monitoring/prometheus.hpp"

namespace epg {

std::string PassMonitor::read_health(const DirectoryRef& dir) {
  const monitoring::HealthRead read = health_.read_file(dir);
  // After a read that was not whole, health_written_ stays without a value. That equals no text,
  // so keep_health writes the file.
  if (read.whole()) health_written_ = health_.to_text();
  return read.reason;
}

void PassMonitor::begin_pass(std::size_t sources) {
  // assign may move the slots, so a reference returned by begin_attempt must not be used after
  // this call.
  seen_.assign(sources, SourceGuideSeen{});
  health_judged_.assign(sources, false);
}

SourceGuideSeen& PassMonitor::begin_attempt(std::size_t index) {
  // at throws for an index beyond the count given to begin_pass, which makes the unchecked access
  // below valid.
  seen_.at(index) = SourceGuideSeen{};
  return seen_[index];
}

void PassMonitor::attempt_ended(const std::string& shown, bool ok, double wall) {
  // A failure leaves the earlier time in place, and begin_pass does not clear the map, so a
  // success outlives its pass.
  if (ok) last_success_[shown] = wall;
}

void PassMonitor::complete(PassReport& report, const ChannelList* latest, const GuidesByKey& guides,
                           double wall, bool pass_over) {
  const std::int64_t now = whole_seconds(wall);
  report.ended_at = wall;
  add_coverage(report, latest, guides, now, pass_over);
  for (std::size_t i = 0; i < report.sources.size(); ++i) {
    SourceReport& source = report.sources[i];
    // Without a channel phase the coverage is set back to empty, so that figures of an earlier
    // attempt do not linger.
    source.coverage = i < seen_.size() && seen_[i].phase_ran
                          ? monitoring::source_coverage(stored_channels(seen_[i].stored), now)
                          : monitoring::HorizonSummary{};
    // Cleared first because the report may still hold an earlier value. A latest end of 1700090000
    // at now 1700000000 gives 90000 seconds, or 25 hours.
    source.horizon_seconds.reset();
    if (source.coverage.latest_end) source.horizon_seconds = *source.coverage.latest_end - now;
    if (const auto found = last_success_.find(source.source); found != last_success_.end()) {
      source.last_success = found->second;
    }
  }
  judge_sources(report, now, pass_over);
  report_filled(report, pass_over);
  if (!pass_over) return;
  keep_health();
  if (metrics_file_) write_metrics(report, *metrics_file_);
}

void PassMonitor::add_coverage(PassReport& report, const ChannelList* latest,
                               const GuidesByKey& guides, std::int64_t now, bool pass_over) {
  std::vector<monitoring::GuideIds> carried;
  for (std::size_t i = 0; i < seen_.size() && i < report.sources.size(); ++i) {
    // A source whose phase did not run is left out rather than added with no ids. When none ran,
    // carried is empty and map_channels leaves the automatic mappings alone.
    if (!seen_[i].phase_ran) continue;
    monitoring::GuideIds ids{report.sources[i].source,
                             {seen_[i].channel_ids.begin(), seen_[i].channel_ids.end()}};
    // The ids come from an unordered set, whose order is unspecified; sorting makes the same ids
    // give the same sequence.
    std::sort(ids.ids.begin(), ids.ids.end());
    carried.push_back(std::move(ids));
  }
  // Stored in this pass or held: the ledger knows every guide the service stored.
  const std::vector<guide::ChannelOutcome> none;
  const std::vector<guide::ChannelOutcome>& list = latest != nullptr ? latest->channels : none;
  monitoring::PassCoverage coverage =
      monitoring::pass_coverage(listed_coverage(list, guides, now), now);
  report.channels_listed = coverage.listed;
  report.channels_with_guide = coverage.with_guide;
  report.channels_without_guide = coverage.without_guide.size();
  report.median_horizon = coverage.summary.median;
  report.shortest = coverage.summary.shortest;
  // Sought before map_channels, which may replace the automatic entries at the end of the pass;
  // the misses belong to the map this pass was read with.
  std::vector<monitoring::NearMiss> misses =
      channel_map_.near_misses(coverage.without_guide, carried);
  for (const std::string& line : channel_map_.map_channels(report, list, carried, pass_over)) {
    warn(host_, line);
  }
  // Both totals are taken before the lists are cut. With 55 channels without a guide,
  // channels_without_guide says 55 while without_guide names 40.
  report.uncarried = misses.size();
  misses.resize(std::min(misses.size(), kNamedChannelsAtMost));
  report.near_misses = std::move(misses);
  coverage.without_guide.resize(std::min(coverage.without_guide.size(), kNamedChannelsAtMost));
  report.without_guide = std::move(coverage.without_guide);
}

void PassMonitor::judge_sources(PassReport& report, std::int64_t now, bool pass_over) {
  for (std::size_t i = 0; i < report.sources.size(); ++i) {
    SourceReport& source = report.sources[i];
    // Judged once per pass: after its success (its last attempt of the pass), else at the end.
    if (i < health_judged_.size() && !health_judged_[i] && source.attempts > 0 &&
        (pass_over || !source.error)) {
      // Take a source that fails and then succeeds on a retry. A call after the failure skips it,
      // since its error is set and the pass is not over; the call after the success judges it as
      // ok; later calls stop at this flag.
      health_judged_[i] = true;
      monitoring::SourcePass pass;
      pass.source = source.source;
      pass.ok = !source.error;
      pass.now = now;
      pass.latest_end = source.coverage.latest_end;
      pass.channels = source.channels_stored;
      pass.programmes = source.programmes;
      for (const std::string& warning : health_.update(pass)) warn(host_, warning);
      // A failed attempt is left out, so its counts cannot read as faults that appeared or went
      // away.
      if (pass.ok) judge_faults(source);
    }
    // Read on each call, judged or not, so a report made before the source's turn shows the flags
    // of earlier passes.
    const monitoring::SourceFlags flags = health_.flags(source.source);
    source.stale = flags.stale;
    source.shrunk = flags.shrunk;
  }
}

void PassMonitor::report_filled(PassReport& report, bool pass_over) {
  if (fill_ == nullptr || !fill_->written()) return;
  const FillFigures& figures = fill_->figures();
  report.channels_filled = figures.channels_filled;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < report.sources.size(); ++i) {
    // The figures may cover fewer sources than the report; one beyond their end counts as zero.
    // 5400 seconds become 1.5 hours.
    const std::int64_t seconds = i < figures.filled_seconds.size() ? figures.filled_seconds[i] : 0;
    report.sources[i].filled_hours = static_cast<double>(seconds) / 3600.0;
    shown.push_back(report.sources[i].source);
  }
  // The share is compared from pass to pass, so updating it on each call would count one pass
  // several times.
  if (!pass_over) return;
  for (const std::string& warning :
       fill_share_.update(shown, figures.filled_seconds, figures.guide_seconds)) {
    warn(host_, warning);
  }
}

namespace {

// Fault and fix counts share one type but use different numbers of kinds, so the caller passes the
// number, which must not exceed the size of the counts array. Kinds with a zero count get an entry
// too.
std::vector<monitoring::FaultTally> tallies(const guide::FaultCounts& counts, std::size_t kinds) {
  std::vector<monitoring::FaultTally> out;
  for (std::size_t kind = 0; kind < kinds; ++kind) {
    out.push_back({std::string(guide::fault_name(static_cast<guide::ProgrammeFault>(kind))),
                   counts.counts[kind]});
  }
  return out;
}

}  // namespace

void PassMonitor::judge_faults(const SourceReport& source) {
  monitoring::SourceFaults faults;
  faults.source = source.source;
  faults.faults = tallies(source.programme_faults, guide::kFaultKinds);
  if (const std::optional<guide::FaultExample>& example = source.fault_example) {
    faults.example_channel = example->tvgid;
    faults.example_kind = guide::fault_name(example->kind);
    faults.example_start = example->start;
    faults.example_stop = example->stop;
  }
  // Called even when the tallies are all zero, since that is how faults that are gone get noticed.
  if (const std::optional<std::string> warning = faults_health_.update(faults)) {
    warn(host_, *warning);
  }
}

void PassMonitor::keep_health() {
  const std::string text = health_.to_text();
  if (health_written_ == text) return;
  best_effort(host_, "cannot keep the health of the sources", [&] {
    state_.use([&](const DirectoryRef& dir) { health_.write_file(dir); });
    // Set only after the write. If the write throws, the old value stays, and the next pass finds
    // a difference and tries again.
    health_written_ = text;
  });
}

void PassMonitor::write_metrics(const PassReport& report, const std::string& file) {
  monitoring::PassMetrics metrics;
  metrics.duration_seconds = report.seconds;
  metrics.end_timestamp = report.ended_at;
  metrics.channels_listed = report.channels_listed;
  metrics.channels_with_guide = report.channels_with_guide;
  metrics.channels_filled = report.channels_filled;
  for (const SourceReport& source : report.sources) {
    monitoring::SourceMetrics m;
    m.source = source.source;
    m.up = !source.error;
    m.last_success = source.last_success;
    m.bytes = source.bytes;
    m.programmes = source.programmes;
    m.channels_stored = source.channels_stored;
    m.channels_empty = source.channels_empty;
    m.channels_failed = source.channels_failed;
    m.channels_held = source.channels_held;
    m.horizon_seconds = source.horizon_seconds;
    if (source.coverage.shortest) m.shortest_horizon_seconds = source.coverage.shortest->seconds;
    m.median_horizon_seconds = source.coverage.median;
    m.stale = source.stale;
    m.shrunk = source.shrunk;
    m.filled_hours = source.filled_hours;
    m.programme_faults = tallies(source.programme_faults, guide::kFaultKinds);
    // Without mending the list stays empty, which keeps "not mended" apart from tallies of zero.
    if (source.programme_fixes) {
      m.programme_fixes = tallies(*source.programme_fixes, guide::kFixKinds);
    }
    metrics.sources.push_back(std::move(m));
  }
  // The text is made beforehand, so only the file write happens inside run_native. The lambda
  // holds text and file by reference, so both must last until it has run.
  const std::string text = monitoring::prometheus_text(metrics);
  best_effort(
      host_, "metrics not written",
      [&] { host_.run_native([&] { monitoring::write_file_atomically(file, text); }); },
      FailureWords::kNative);
}

}  // namespace epg
