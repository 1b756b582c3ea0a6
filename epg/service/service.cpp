#include "epg/service/service.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace epg {

Service::Service(ServiceHost& host, ServiceSetup setup)
    : host_(host),
      setup_(std::move(setup)),
      hold_(host, setup_.work_dir),
      monitor_(host),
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
  turn.downloads_ahead = first ? &downloads_ahead_ : nullptr;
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
  // Up to the end of its latest attempt: after a retry the pass has taken that long.
  pass.report.seconds = ended - pass.start;
  if (setup_.watchdog != nullptr) setup_.watchdog->progress();
  pass.changed = true;
}

void Service::renew_before(double until) {
  if (!renewal_.before(until)) return;
  if (hold_.renew_all(wall_now())) renewal_.renewed(host_.clock());
}

void Service::configure() {
  const ServiceConfig config = host_.configure();
  transfers_ = std::max<std::size_t>(1, config.transfers);
  monitor_.set_metrics_file(config.guide.metrics_file);
  hold_.read_ledger(config.state_dir);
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

std::string ledger_directory(const std::function<const char*(const char*)>& getenv) {
  const char* value = getenv("STATE_DIRECTORY");
  if (value == nullptr) return {};
  // systemd separates the directories of several StateDirectory= names with colons.
  const std::string first(value, std::strcspn(value, ":"));
  return first.size() > 1 && first.front() == '/' ? first : std::string();
}

}  // namespace epg
