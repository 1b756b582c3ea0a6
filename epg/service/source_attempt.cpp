/*
 * Carries one source from its channel list to stored guides, and keeps the downloads started
 * before their source's turn. An attempt fetches the list, lets the loop renew holds and start
 * further downloads, then takes its own download from those started ahead or plans a new one,
 * unpacks it and stores the guides. The stage in the shared figures advances along the way, so
 * that a failure can be judged by where it happened. Failures derived from std::exception end in
 * the report instead of leaving the attempt.
 */
#include "epg/service/source_attempt.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "epg/retrieval/work_dir.hpp"

namespace epg {

// Carries the time left over from the host's clock to steady_clock, as the two need not share a
// zero: with a deadline of 500 and a host clock at 440, the result is 60 s from now. A deadline
// already past gives now.
std::chrono::steady_clock::time_point native_deadline(ServiceHost& host, double deadline) {
  const double left = std::max(0.0, deadline - host.clock());
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(left));
}

void AheadDownloads::start(const PassSource& source, std::size_t index, double deadline) {
  // Nothing is logged here: the source's own attempt reports its refusal.
  if (!source.url) return;
  best_effort(host_, "download of " + source.shown + " not started ahead", [&] {
    const retrieval::HeaderList headers = host_.request_headers();
    retrieval::HttpLimits limits;
    limits.deadline = native_deadline(host_, deadline);
    Host& core = host_.core_host();
    std::unique_ptr<retrieval::BackgroundDownload> download;
    // Its warning records (a repaired mode) come out now, a step before the turn of the source
    // whose channel list was just fetched, where its own attempt would log them.
    host_.run_native([&] {
      download = std::make_unique<retrieval::BackgroundDownload>(
          *source.url, headers, std::make_unique<retrieval::WorkDir>(work_dir_, core), limits);
    });
    // Reached only once the download exists, so a failed start leaves no entry and the source's
    // attempt downloads for itself. The deadline kept is on the host's clock, as the report needs
    // it.
    started_[index] = Started{std::move(download), deadline};
  });
}

// Hands the download over and forgets it, so a later drop of the same index does nothing.
std::optional<AheadDownloads::Started> AheadDownloads::take(std::size_t index) {
  const auto found = started_.find(index);
  if (found == started_.end()) return std::nullopt;
  Started taken = std::move(found->second);
  started_.erase(found);
  return taken;
}

void AheadDownloads::drop(std::size_t index) noexcept {
  const auto found = started_.find(index);
  if (found == started_.end()) return;
  std::unique_ptr<retrieval::BackgroundDownload> dropped = std::move(found->second.download);
  // Erased before the slow part, so drop_all's loop shrinks the map at every turn even when
  // run_native throws.
  started_.erase(found);
  // Its thread is stopped and joined: the host may let others in while that takes.
  try {
    host_.run_native([&dropped] { dropped.reset(); });
  } catch (...) {
  }
  // Destroys the download here if run_native threw before doing so; otherwise the pointer is
  // already null.
  dropped.reset();
}

void AheadDownloads::drop_all() noexcept {
  while (!started_.empty()) drop(started_.begin()->first);
}

namespace {

// Moves the failed labels and the fault example out of `figures`, so it must be the last reader of
// them.
void add_figures(SourceReport& report, AttemptFigures& figures) {
  report.bytes = figures.bytes;
  report.channels_stored = figures.counts.stored;
  report.channels_empty = figures.counts.empty;
  report.channels_failed = figures.counts.failed;
  report.failed_channels = std::move(figures.counts.failed_labels);
  report.programmes = figures.counts.programmes;
  report.programme_faults = figures.counts.programme_faults;
  report.fault_example = std::move(figures.counts.fault_example);
}

}  // namespace

// The plan borrows the hold's ledger and the turn's `seen` by pointer, so both must outlive it. A
// download started ahead already has its headers and deadline, hence the early return.
AttemptPlan SourceAttempt::plan(AttemptTurn& turn, SourceReport& report) {
  AttemptPlan plan;
  plan.url = *turn.source->url;
  plan.work_dir = work_dir_;
  plan.key_policy = &hold_.ledger();
  plan.stored = &turn.seen->stored;
  plan.channel_ids = &turn.seen->channel_ids;
  plan.channel_map = turn.channel_map;
  plan.programmes_to = turn.fill;
  plan.mend_programmes = mend_programmes_;
  // An engaged value tells run() to copy the fixes in at the end.
  if (plan.mend_programmes) report.programme_fixes.emplace();
  Host& core = host_.core_host();
  std::optional<AheadDownloads::Started> started;
  if (turn.downloads_ahead != nullptr) started = turn.downloads_ahead->take(turn.index);
  if (started) {
    plan.started_ahead = std::move(started->download);
    report.download_deadline = started->deadline;
    // Progress evidence only while the body still arrives; Ctrl-C is looked at all along.
    plan.arrived = [this, &core] {
      if (watchdog_ != nullptr) watchdog_->progress();
      core.check_interrupt();
    };
    plan.idle = [&core] { core.check_interrupt(); };
    return plan;
  }
  plan.headers = host_.request_headers();
  // Counted from the download's own start: the channel list may have taken its time.
  const double deadline = turn.download_deadline();
  report.download_deadline = deadline;
  plan.deadline = native_deadline(host_, deadline);
  return plan;
}

void SourceAttempt::store(AttemptTurn& turn, AttemptPlan& plan, UnpackedGuide& unpacked,
                          const ChannelList& list, Store& store, AttemptFigures& figures) {
  // The records are read once the guide is unpacked, as a host's load_epg reads them: a list
  // that is not one of records fails here, after the download's own lines.
  figures.stage = AttemptStage::kChannelList;
  if (list.unreadable) throw AttemptFailure(*list.unreadable);
  plan.listed = list.listed;
  hold_.ledger().begin_source(turn.source->shown, whole_seconds(host_.wall_clock()));
  if (turn.fill != nullptr) {
    turn.fill->begin_source(turn.source->shown, whole_seconds(host_.wall_clock()));
  }
  Host& core = host_.core_host();
  host_.run_native([&] {
    store_guides(unpacked, plan, list.records, store, core, figures);
    // Releases the unpacked guide while still inside run_native, rather than after control is back
    // with the host.
    unpacked = UnpackedGuide();
  });
}

AttemptResult SourceAttempt::run(AttemptTurn turn) {
  const PassSource& source = *turn.source;
  AttemptResult result;
  SourceReport& report = result.report;
  report.source = source.shown;
  const double started = host_.clock();
  Host& core = host_.core_host();
  AttemptFigures figures;
  figures.stage = AttemptStage::kChannelList;
  try {
    core.print_line(source.shown + ": start");
    result.channel_list = host_.channel_list();
    // Comes before this source's own download, so the renewal check and the downloads ahead are
    // not held up by it.
    turn.list_in();
    // Each stage is set before the step it names, because may_mend decides on a retry from the
    // stage where the exception arose.
    figures.stage = AttemptStage::kSource;
    if (!source.url) throw AttemptFailure(source.refusal);
    figures.stage = AttemptStage::kHostSetting;
    const std::unique_ptr<Store> store = host_.store();
    AttemptPlan plan = this->plan(turn, report);
    UnpackedGuide unpacked;
    host_.run_native([&] { unpacked = download_guide(plan, core, figures); });
    this->store(turn, plan, unpacked, *result.channel_list, *store, figures);
    // A failure after plan() skips this and leaves the default value emplaced there.
    if (report.programme_fixes) report.programme_fixes = figures.counts.programme_fixes;
    core.print_line(source.shown + ": finished");
  } catch (const std::exception& failure) {
    const std::exception_ptr caught = std::current_exception();
    const std::string line = dynamic_cast<const AttemptFailure*>(&failure) != nullptr
                                 ? std::string(failure.what())
                                 : core.failure_text(caught);
    core.print_line(line);
    report.error = line;
    result.mendable = may_mend(figures.stage, caught);
  }
  // `figures` lives outside the try block, so the stage reached and the counts made before a
  // failure still get here.
  turn.seen->phase_ran = figures.stage == AttemptStage::kChannelPhase;
  add_figures(report, figures);
  // Includes the wait for the channel list; the loop keeps this figure as the source's cost when
  // it reserves time for later sources.
  report.seconds = host_.clock() - started;
  return result;
}

}  // namespace epg
