#include "epg/service/service.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace epg {

Service::Service(ServiceHost& host, ServiceSetup setup)
    : host_(host),
      setup_(std::move(setup)),
      state_(host, setup_.work_dir),
      hold_(host, state_),
      monitor_(host, state_),
      downloads_ahead_(host, setup_.work_dir),
      attempt_(host, hold_, setup_.work_dir, setup_.watchdog),
      renewal_(static_cast<double>(kHoldExpirySeconds), setup_.times.min_sleep_s) {}

void Service::run() {
  configure();
  for (std::size_t number = 1;; ++number) run_pass(number, PassMode::kService);
}

PassReport Service::run_once() {
  configure();
  return run_pass(1, PassMode::kOnce);
}

namespace {

// Ends the pass's downloads ahead however the pass ends.
class PassEnd {
 public:
  explicit PassEnd(AheadDownloads& downloads) : downloads_(downloads) {}
  ~PassEnd() { downloads_.drop_all(); }
  PassEnd(const PassEnd&) = delete;
  PassEnd& operator=(const PassEnd&) = delete;

 private:
  AheadDownloads& downloads_;
};

}  // namespace

struct Service::Pass {
  std::vector<PassSource> sources;
  PassSchedule schedule;
  PassReport report;
  double start = 0;
  std::size_t next_ahead = 0;  // the first source whose download has not been started
  bool changed = true;         // since the report was last handed over
};

PassReport Service::run_pass(std::size_t number, PassMode mode) {
  const PassEnd pass_end(downloads_ahead_);
  std::vector<PassSource> sources = host_.pass_sources();
  hold_.begin_pass(wall_now());
  monitor_.begin_pass(sources.size());
  if (fill_) fill_->begin_pass();
  const double start = host_.clock();
  const std::size_t count = sources.size();
  Pass pass{std::move(sources), PassSchedule(count, start, setup_.times), {}, start};
  pass.report.number = number;
  pass.report.sources.resize(pass.sources.size());
  // Whatever the previous pass left, every current held guide starts this one renewed.
  if (hold_.renew_all(wall_now())) renewal_.renewed(host_.clock());
  for (;;) {
    host_.core_host().check_interrupt();
    const PassSchedule::Step step = pass.schedule.next(host_.clock());
    if (step.kind == PassSchedule::Step::Kind::kAttempt) {
      attempt(pass, step.source, mode);
      continue;
    }
    // The pass's last report: its guides held, its sources judged, the metrics written.
    const bool pass_over =
        step.kind == PassSchedule::Step::Kind::kNextPass || mode == PassMode::kOnce;
    if (pass_over && hold_.end_pass(latest_list_.get(), pass.report, pass.sources, wall_now())) {
      pass.changed = true;
    }
    if (pass.changed || pass_over) {
      report_pass(pass.report, pass_over);
      pass.changed = false;
    }
    if (mode == PassMode::kOnce) return pass.report;
    renew_before(host_.clock() + step.seconds);
    if (setup_.watchdog != nullptr) setup_.watchdog->sleeping_for(step.seconds);
    host_.sleep(step.seconds);
    if (setup_.watchdog != nullptr) setup_.watchdog->awake();
    if (step.kind == PassSchedule::Step::Kind::kNextPass) return pass.report;
  }
}

void Service::attempt(Pass& pass, std::size_t index, PassMode mode) {
  const ScheduleTimes& times = setup_.times;
  const double started = host_.clock();
  const bool first = pass.schedule.attempts(index) == 0;
  // Its channel list comes within the channel service's limit and its download ends by its
  // deadline, within the pass or a minute after the list; the channel phase after it has the
  // renewal's margin.
  const auto attempt_ends_by = [&](double from) {
    return std::max(pass.schedule.next_pass_start() - times.min_sleep_s,
                    from + times.min_download_s);
  };
  renew_before(attempt_ends_by(started + settings::kChannelServiceTotalSeconds));
  // Sources before this one had their turn, its own download starts at its turn (unless it was
  // started ahead), and at most transfers_ bodies are fetched or held at once.
  pass.next_ahead = std::max(pass.next_ahead, index + 1);
  AttemptTurn turn;
  turn.source = &pass.sources[index];
  turn.index = index;
  turn.seen = &monitor_.begin_attempt(index);
  turn.channel_map = monitor_.channel_map();
  turn.downloads_ahead = first ? &downloads_ahead_ : nullptr;
  turn.fill = fill_.get();
  turn.download_deadline = [&] {
    return download_deadline(pass.schedule, pass.sources, index, host_.clock());
  };
  turn.list_in = [&] {
    renew_before(attempt_ends_by(host_.clock()));
    if (!first) return;  // a retry downloads at its own turn
    for (; pass.next_ahead < pass.sources.size() && pass.next_ahead < index + transfers_;
         ++pass.next_ahead) {
      downloads_ahead_.start(
          pass.sources[pass.next_ahead], pass.next_ahead,
          download_deadline(pass.schedule, pass.sources, pass.next_ahead, host_.clock()));
    }
  };
  AttemptResult result = attempt_.run(std::move(turn));
  if (first) downloads_ahead_.drop(index);
  if (result.channel_list && result.channel_list->of_records) latest_list_ = result.channel_list;
  const std::string& shown = pass.sources[index].shown;
  last_cost_[shown] = result.report.seconds;
  monitor_.attempt_ended(shown, !result.report.error, host_.wall_clock());
  result.report.attempts = pass.schedule.attempts(index) + 1;
  pass.report.sources[index] = std::move(result.report);
  const double ended = host_.clock();
  pass.schedule.record(index, result.mendable && mode == PassMode::kService, started, ended);
  if (fill_) write_filled(pass);
  // Up to the end of its latest attempt: after a retry the pass has taken that long.
  pass.report.seconds = ended - pass.start;
  if (setup_.watchdog != nullptr) setup_.watchdog->progress();
  pass.changed = true;
}

void Service::renew_before(double until) {
  if (!renewal_.before(until)) return;
  if (hold_.renew_all(wall_now())) renewal_.renewed(host_.clock());
}

void Service::write_filled(const Pass& pass) {
  for (std::size_t i = 0; i < pass.sources.size(); ++i) {
    if (pass.schedule.attempts(i) == 0) return;  // the first round is not over
  }
  const bool all = !fill_->written();
  if ((!all && !fill_->changed()) || !latest_list_) return;
  std::vector<std::string> shown;
  shown.reserve(pass.sources.size());
  for (const PassSource& source : pass.sources) shown.push_back(source.shown);
  Host& core = host_.core_host();
  best_effort(host_, "merged guides not written", [&] {
    const std::unique_ptr<Store> store = host_.store();
    const std::int64_t now = wall_now();
    host_.run_native([&] {
      fill_->write(latest_list_->records, shown, all, *store, core, hold_.ledger(), now);
    });
  });
}

void Service::read_state(const ServiceConfig& config) {
  state_.set_kept(config.state_dir);
  // Read as native work; what was ignored is told after it.
  std::vector<std::string> ignored;
  try {
    state_.use([&](const DirectoryRef& dir) {
      ignored.push_back(hold_.read_ledger(dir));
      ignored.push_back(monitor_.read_health(dir));
    });
  } catch (const HostAbort&) {
    throw;
  } catch (const OsError& e) {
    if (e.code().value() == ENOENT) {
      hold_.nothing_kept();
    } else {
      ignored.push_back(std::string("ignoring the held guides: ") + e.what());
    }
  } catch (const Error& e) {
    ignored.push_back(std::string("ignoring the held guides: ") + e.what());
  }
  for (const std::string& message : ignored) {
    if (!message.empty()) warn(host_, message);
  }
}

void Service::configure() {
  const ServiceConfig config = host_.configure();
  transfers_ = std::max<std::size_t>(1, config.transfers);
  monitor_.set_metrics_file(config.guide.metrics_file);
  monitor_.set_channel_map(config.guide.channel_map, config.guide.auto_map);
  if (config.guide.fill_gaps && !fill_) fill_ = std::make_unique<FillGaps>();
  monitor_.set_fill(fill_.get());
  attempt_.set_mend_programmes(config.guide.guide_fixes == config::GuideFixes::kFix);
  read_state(config);
  host_.notify("READY=1\nSTATUS=configured with " + std::to_string(config.sources) +
               (config.sources == 1 ? " source" : " sources") + ", first pass starting");
}

double Service::download_deadline(const PassSchedule& schedule,
                                  const std::vector<PassSource>& sources, std::size_t index,
                                  double now) const {
  const ScheduleTimes& times = setup_.times;
  const double share =
      (times.pass_interval_s - times.min_sleep_s) / static_cast<double>(sources.size());
  double reserved = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i <= index || schedule.attempts(i) > 0) continue;
    const auto measured = last_cost_.find(sources[i].shown);
    reserved += measured != last_cost_.end() ? measured->second : share;
  }
  return std::max(schedule.next_pass_start() - times.min_sleep_s - reserved,
                  now + times.min_download_s);
}

void Service::report_pass(PassReport& report, bool pass_over) {
  monitor_.complete(report, latest_list_.get(), hold_.guides(), host_.wall_clock(), pass_over);
  host_.report_pass(report);
  host_.notify("STATUS=" + status_line(report));
}

std::int64_t Service::wall_now() { return whole_seconds(host_.wall_clock()); }

}  // namespace epg
