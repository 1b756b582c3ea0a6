/*
 * Runs guide passes against a host, one for run_once and an endless series for run, both after
 * configuring. Within a pass the schedule names each step, the loop carries it out and records the
 * attempt before asking again. Attempt durations are kept across passes to set download deadlines,
 * so a slow source leaves time for those behind it. An AttemptFailure goes into the report; other
 * exceptions end the pass.
 */
#include "epg/core/service.hpp"

#include <algorithm>
#include <utility>

#include "epg/core/watchdog.hpp"

namespace epg {

Service::Service(ServiceHost& host, ScheduleTimes times) : host_(host), times_(std::move(times)) {}

void Service::run() {
  configure();
  for (std::size_t number = 1;; ++number) run_pass(number, PassMode::kService);
}

PassReport Service::run_once() {
  configure();
  return run_pass(1, PassMode::kOnce);
}

namespace {

// Ends the pass's background downloads however the pass ends.
class PassEnd {
 public:
  explicit PassEnd(ServiceHost& host) : host_(host) {}
  ~PassEnd() { host_.end_pass(); }
  // A copy would end the same pass twice.
  PassEnd(const PassEnd&) = delete;
  PassEnd& operator=(const PassEnd&) = delete;

 private:
  ServiceHost& host_;
};

}  // namespace

PassReport Service::run_pass(std::size_t number, PassMode mode) {
  // Constructed before begin_pass, so the pass is ended even when that call throws.
  const PassEnd pass_end(host_);
  const std::vector<std::string> sources = host_.begin_pass();
  const double start = host_.clock();
  PassSchedule schedule(sources.size(), start, times_);
  PassReport report;
  report.number = number;
  report.sources.resize(sources.size());
  bool changed = true;
  const std::size_t transfers = std::max<std::size_t>(1, host_.transfers_at_once());
  std::size_t next_prefetch = 0;  // the first source whose download has not been started
  for (;;) {
    host_.check_interrupt();
    const PassSchedule::Step step = schedule.next(host_.clock());
    if (step.kind == PassSchedule::Step::Kind::kAttempt) {
      const double started = host_.clock();
      const bool first = schedule.attempts(step.source) == 0;
      // Sources before this one had their turn, its own download starts at its turn (unless it
      // was started ahead), and at most `transfers` bodies are fetched or held at once.
      next_prefetch = std::max(next_prefetch, step.source + 1);
      // With three transfers, source 0 starts 1 and 2 ahead; at source 1 next_prefetch is already
      // 3, so only 3 is started.
      const auto start_ahead = [&] {
        if (!first) return;  // a retry downloads at its own turn
        for (; next_prefetch < sources.size() && next_prefetch < step.source + transfers;
             ++next_prefetch) {
          host_.prefetch(next_prefetch,
                         download_deadline(schedule, sources, next_prefetch, host_.clock()));
        }
      };
      bool mendable = false;
      SourceReport attempted = attempt(step.source, sources[step.source],
                                       download_deadline(schedule, sources, step.source, started),
                                       mendable, start_ahead);
      // When the channel list failed, load_guide never ran to take the body fetched ahead.
      if (first) host_.drop_prefetch(step.source);
      last_cost_[sources[step.source]] = attempted.seconds;
      attempted.attempts = schedule.attempts(step.source) + 1;
      report.sources[step.source] = std::move(attempted);
      const double ended = host_.clock();
      // kOnce reports every failure as not mendable, so none asks for a retry.
      schedule.record(step.source, mendable && mode == PassMode::kService, started, ended);
      // Up to the end of its latest attempt: after a retry the pass has taken that long.
      report.seconds = ended - start;
      host_.progress();
      changed = true;
      continue;
    }
    // Consecutive attempts share one report; changed starts out true, so a pass without sources is
    // reported too.
    if (changed) {
      report_pass(report);
      changed = false;
    }
    if (mode == PassMode::kOnce) return report;
    host_.sleeping_for(step.seconds);
    host_.sleep(step.seconds);
    host_.awake();
    // After any other wait the loop asks the schedule again, within the same pass.
    if (step.kind == PassSchedule::Step::Kind::kNextPass) return report;
  }
}

void Service::configure() {
  const std::size_t sources = host_.configure();
  // Reached only once the host's configure has returned: if it throws, READY is never sent.
  host_.notify("READY=1\nSTATUS=configured with " + std::to_string(sources) +
               (sources == 1 ? " source" : " sources") + ", first pass starting");
}

double Service::download_deadline(const PassSchedule& schedule,
                                  const std::vector<std::string>& sources, std::size_t index,
                                  double now) const {
  // Say the interval is 3600 s, the minimum sleep 60 s and there are 3 sources: the share is 1180
  // s. If source 1 last took 100 s and source 2 is unmeasured, source 0 must leave 1280 s free and
  // end 1340 s before the next pass.
  const double share =
      (times_.pass_interval_s - times_.min_sleep_s) / static_cast<double>(sources.size());
  double reserved = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i <= index || schedule.attempts(i) > 0) continue;
    const auto measured = last_cost_.find(sources[i]);
    reserved += measured != last_cost_.end() ? measured->second : share;
  }
  // The floor wins when the pass runs late, even if the download then ends after the next pass was
  // due.
  return std::max(schedule.next_pass_start() - times_.min_sleep_s - reserved,
                  now + times_.min_download_s);
}

// The report is built outside the try, so a failed attempt keeps its duration and the figures
// load_guide had filled in.
SourceReport Service::attempt(std::size_t index, const std::string& source,
                              double download_deadline, bool& mendable,
                              const std::function<void()>& start_ahead) {
  SourceReport report;
  report.source = source;
  const double started = host_.clock();
  try {
    host_.print_line(source + ": start");
    host_.fetch_channel_list();
    start_ahead();
    host_.load_guide(index, download_deadline, report);
    host_.print_line(source + ": finished");
  } catch (const AttemptFailure& failure) {
    host_.print_line(failure.what());
    report.error = failure.what();
    mendable = failure.mendable();
  }
  report.seconds = host_.clock() - started;
  return report;
}

void Service::report_pass(const PassReport& report) {
  host_.report_pass(report);
  host_.notify("STATUS=" + status_line(report));
}

// These reach the process-wide watchdog, which ignores calls from threads other than the one that
// installed it.
void ServiceHost::progress() noexcept { service_watchdog::progress(); }
void ServiceHost::sleeping_for(double seconds) noexcept { service_watchdog::sleeping_for(seconds); }
void ServiceHost::awake() noexcept { service_watchdog::awake(); }

}  // namespace epg
