#include "epg/service/service.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "epg/core/directory.hpp"
#include "epg/monitoring/near_miss.hpp"
#include "epg/monitoring/prometheus.hpp"
#include "epg/retrieval/work_dir.hpp"
#include "epg/service/pass_coverage.hpp"

namespace epg {

void WatchdogLoopEvidence::sleeping_for(double seconds) noexcept {
  using Clock = Watchdog::Clock;
  // A NaN or negative wait ends at once; one beyond a century is as good as for ever.
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  const double bounded = seconds > 0 ? std::min(seconds, kLongest) : 0.0;
  watchdog_.sleeping_until(watchdog_.now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(bounded)));
}

Service::Service(ServiceHost& host, ServiceSetup setup) : host_(host), setup_(std::move(setup)) {}

Service::~Service() { drop_all_ahead(); }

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
  explicit PassEnd(std::function<void()> end) : end_(std::move(end)) {}
  ~PassEnd() { end_(); }
  PassEnd(const PassEnd&) = delete;
  PassEnd& operator=(const PassEnd&) = delete;

 private:
  std::function<void()> end_;
};

void add_figures(SourceReport& report, AttemptFigures& figures) {
  report.bytes = figures.bytes;
  report.channels_stored = figures.counts.stored;
  report.channels_empty = figures.counts.empty;
  report.channels_failed = figures.counts.failed;
  report.failed_channels = std::move(figures.counts.failed_labels);
  report.programmes = figures.counts.programmes;
}

// Counts, for every group, the listed channels with a key among the group's keys: a channel once
// per source, whichever of its keys that source's guide is held in.
void count_held_channels(std::vector<guide::HeldSource>& held,
                         const std::vector<std::vector<std::string>>& listed) {
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (std::size_t g = 0; g < held.size(); ++g) {
    held[g].channels = 0;
    for (const std::string& key : held[g].keys) group_of.emplace(key, g);
  }
  std::vector<std::size_t> counted;
  for (const std::vector<std::string>& keys : listed) {
    counted.clear();
    for (const std::string& key : keys) {
      const auto found = group_of.find(key);
      if (found == group_of.end()) continue;
      if (std::find(counted.begin(), counted.end(), found->second) != counted.end()) continue;
      ++held[found->second].channels;
      counted.push_back(found->second);
    }
  }
}

std::string guides_count(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " held guide" : " held guides");
}

}  // namespace

PassReport Service::run_pass(std::size_t number, PassMode mode) {
  const PassEnd pass_end([this] { drop_all_ahead(); });
  const std::vector<PassSource> sources = host_.pass_sources();
  held_.begin_pass(wall_now());
  phase_ran_ = false;
  seen_.assign(sources.size(), Seen{});
  judged_.assign(sources.size(), false);
  latest_list_source_.reset();
  const double start = host_.clock();
  PassSchedule schedule(sources.size(), start, setup_.times);
  PassReport report;
  report.number = number;
  report.sources.resize(sources.size());
  bool changed = true;
  const std::size_t transfers = std::max<std::size_t>(1, host_.transfers_at_once());
  std::size_t next_ahead = 0;  // the first source whose download has not been started
  for (;;) {
    host_.check_interrupt();
    const PassSchedule::Step step = schedule.next(host_.clock());
    if (step.kind == PassSchedule::Step::Kind::kAttempt) {
      const double started = host_.clock();
      const bool first = schedule.attempts(step.source) == 0;
      // Sources before this one had their turn, its own download starts at its turn (unless it
      // was started ahead), and at most `transfers` bodies are fetched or held at once.
      next_ahead = std::max(next_ahead, step.source + 1);
      const auto start_those_ahead = [&] {
        if (!first) return;  // a retry downloads at its own turn
        for (; next_ahead < sources.size() && next_ahead < step.source + transfers; ++next_ahead) {
          start_ahead(sources[next_ahead], next_ahead,
                      download_deadline(schedule, sources, next_ahead, host_.clock()));
        }
      };
      bool mendable = false;
      SourceReport attempted = attempt(step.source, sources, schedule, mendable, start_those_ahead);
      if (first) drop_ahead(step.source);
      last_cost_[sources[step.source].shown] = attempted.seconds;
      if (!attempted.error) last_success_[sources[step.source].shown] = host_.wall_clock();
      attempted.attempts = schedule.attempts(step.source) + 1;
      report.sources[step.source] = std::move(attempted);
      const double ended = host_.clock();
      schedule.record(step.source, mendable && mode == PassMode::kService, started, ended);
      // Up to the end of its latest attempt: after a retry the pass has taken that long.
      report.seconds = ended - start;
      if (setup_.watchdog != nullptr) setup_.watchdog->progress();
      changed = true;
      continue;
    }
    // The pass's last report: its guides held, its sources judged, the metrics written.
    const bool final = step.kind == PassSchedule::Step::Kind::kNextPass || mode == PassMode::kOnce;
    if (final && hold_guides(report, sources)) changed = true;
    if (changed || final) {
      monitor_pass(report, final);
      report_pass(report);
      changed = false;
    }
    if (mode == PassMode::kOnce) return report;
    if (setup_.watchdog != nullptr) setup_.watchdog->sleeping_for(step.seconds);
    host_.sleep(step.seconds);
    if (setup_.watchdog != nullptr) setup_.watchdog->awake();
    if (step.kind == PassSchedule::Step::Kind::kNextPass) return report;
  }
}

void Service::configure() {
  const std::size_t sources = host_.configure();
  read_ledger();
  host_.notify("READY=1\nSTATUS=configured with " + std::to_string(sources) +
               (sources == 1 ? " source" : " sources") + ", first pass starting");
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

std::chrono::steady_clock::time_point Service::native_deadline(double deadline) {
  const double left = std::max(0.0, deadline - host_.clock());
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(left));
}

SourceReport Service::attempt(std::size_t index, const std::vector<PassSource>& sources,
                              const PassSchedule& schedule, bool& mendable,
                              const std::function<void()>& start_ahead) {
  const PassSource& source = sources[index];
  SourceReport report;
  report.source = source.shown;
  seen_[index] = Seen{};
  const double started = host_.clock();
  Host& core = host_.core_host();
  AttemptFigures figures;
  figures.stage = AttemptStage::kChannelList;
  try {
    host_.print_line(source.shown + ": start");
    host_.channel_list();
    list_fetched_ = true;
    start_ahead();
    figures.stage = AttemptStage::kSource;
    if (!source.url) throw AttemptFailure(source.refusal);
    figures.stage = AttemptStage::kHostSetting;
    AttemptPlan plan;
    plan.url = *source.url;
    const std::unique_ptr<Store> store = host_.store();
    plan.work_dir = setup_.work_dir;
    plan.key_policy = &held_;
    Seen& seen = seen_[index];
    plan.outcomes = &seen.outcomes;
    plan.channel_ids = &seen.channel_ids;
    if (auto ahead = ahead_.find(index); ahead != ahead_.end()) {
      plan.ahead = std::move(ahead->second.download);
      report.download_deadline = ahead->second.deadline;
      ahead_.erase(ahead);
      // Progress evidence only while the body still arrives; Ctrl-C is looked at all along.
      plan.arrived = [this, &core] {
        if (setup_.watchdog != nullptr) setup_.watchdog->progress();
        core.check_interrupt();
      };
      plan.idle = [&core] { core.check_interrupt(); };
    } else {
      plan.headers = host_.request_headers();
      // Counted from the download's own start: the channel list may have taken its time.
      const double deadline = download_deadline(schedule, sources, index, host_.clock());
      report.download_deadline = deadline;
      plan.deadline = native_deadline(deadline);
    }
    UnpackedGuide unpacked;
    host_.run_native([&] { unpacked = download_guide(plan, core, figures); });
    // The records are read once the guide is unpacked, as a host's load_epg reads them: a list
    // that is not one of records fails here, after the download's own lines.
    figures.stage = AttemptStage::kChannelList;
    std::vector<guide::ChannelRecord> records = host_.channel_records();
    held_.begin_source(source.shown, wall_now());
    host_.run_native([&] {
      store_guides(unpacked, plan, records, *store, core, figures);
      unpacked = UnpackedGuide();
    });
    note_phase(index, figures);
    // The latest channel list, for the pass's end; its keys are made there, once.
    last_records_ = std::move(records);
    records_known_ = true;
    phase_ran_ = true;
    add_figures(report, figures);
    host_.print_line(source.shown + ": finished");
  } catch (const std::exception& failure) {
    note_phase(index, figures);
    add_figures(report, figures);
    const std::exception_ptr caught = std::current_exception();
    const std::string line = dynamic_cast<const AttemptFailure*>(&failure) != nullptr
                                 ? std::string(failure.what())
                                 : core.failure_text(caught);
    host_.print_line(line);
    report.error = line;
    mendable = may_mend(figures.stage, caught);
  }
  report.seconds = host_.clock() - started;
  return report;
}

void Service::start_ahead(const PassSource& source, std::size_t index, double deadline) {
  if (!source.url) return;
  try {
    const retrieval::HeaderList headers = host_.request_headers();
    retrieval::HttpLimits limits;
    limits.deadline = native_deadline(deadline);
    Host& core = host_.core_host();
    std::unique_ptr<retrieval::BackgroundDownload> download;
    // Its warning records (a repaired mode) come out now, a step before the turn of the source
    // whose channel list was just fetched, where its own attempt would log them.
    host_.run_native([&] {
      download = std::make_unique<retrieval::BackgroundDownload>(
          *source.url, headers, std::make_unique<retrieval::WorkDir>(setup_.work_dir, core),
          limits);
    });
    ahead_[index] = Ahead{std::move(download), deadline};
  } catch (const std::exception&) {
  }
}

void Service::drop_ahead(std::size_t index) noexcept {
  const auto found = ahead_.find(index);
  if (found == ahead_.end()) return;
  std::unique_ptr<retrieval::BackgroundDownload> dropped = std::move(found->second.download);
  ahead_.erase(found);
  // Its thread is stopped and joined: the host may let others in while that takes.
  try {
    host_.run_native([&dropped] { dropped.reset(); });
  } catch (...) {
  }
  dropped.reset();
}

void Service::drop_all_ahead() noexcept {
  while (!ahead_.empty()) drop_ahead(ahead_.begin()->first);
}

std::int64_t Service::wall_now() { return whole_seconds(host_.wall_clock()); }

std::string state_directory(const std::string& work_dir) {
  std::filesystem::path dir = std::filesystem::path(work_dir).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  return (dir.parent_path() / "epg-state").string() + "/";
}

std::string ledger_directory(const std::function<const char*(const char*)>& getenv) {
  const char* value = getenv("STATE_DIRECTORY");
  if (value == nullptr) return {};
  // systemd separates the directories of several StateDirectory= names with colons.
  const std::string first(value, std::strcspn(value, ":"));
  return first.size() > 1 && first.front() == '/' ? first : std::string();
}

void Service::in_state_dir(const std::function<void(const DirectoryRef&)>& use) {
  if (!setup_.ledger_dir.empty()) {
    use(Directory::open(setup_.ledger_dir).ref());
    return;
  }
  const retrieval::WorkDir dir(state_directory(setup_.work_dir), host_.core_host());
  use(dir.dir());
}

void Service::read_ledger() {
  Host& core = host_.core_host();
  try {
    host_.run_native([&] { in_state_dir([&](const DirectoryRef& dir) { read_state(dir); }); });
  } catch (const HostAbort&) {
    throw;
  } catch (const OsError& e) {
    if (e.code().value() == ENOENT) {
      ledger_written_ = guide::HeldGuides().to_text();
      return;
    }
    core.log_warning(std::string("ignoring the held guides: ") + e.what());
  } catch (const Error& e) {
    core.log_warning(std::string("ignoring the held guides: ") + e.what());
  }
}

void Service::read_state(const DirectoryRef& dir) {
  Host& core = host_.core_host();
  const guide::LedgerRead read = held_.read_file(dir);
  // A ledger read whole is the file as it is; one with damage is rewritten at the pass's end.
  if (read.state == guide::LedgerRead::State::kMissing ||
      (read.state == guide::LedgerRead::State::kRead && read.reason.empty())) {
    ledger_written_ = held_.to_text();
  }
  if (!read.reason.empty()) core.log_warning(read.reason);
  const monitoring::HealthRead health = health_.read_file(dir);
  if (health.state == monitoring::HealthRead::State::kMissing ||
      (health.state == monitoring::HealthRead::State::kRead && health.reason.empty())) {
    health_written_ = health_.to_text();
  }
  if (!health.reason.empty()) core.log_warning(health.reason);
}

std::vector<std::vector<std::string>> Service::listed_keys() {
  // No channel phase ran in this pass: the channel list fetched last, if it can be read.
  if (!phase_ran_ && list_fetched_) {
    try {
      last_records_ = host_.channel_records();
      records_known_ = true;
    } catch (const AttemptFailure&) {
    }
  }
  std::vector<std::vector<std::string>> listed;
  if (!records_known_) {
    // No channel list known at all: nothing is let go for want of one.
    listed.reserve(held_.guides().size());
    for (const auto& entry : held_.guides()) listed.push_back({entry.first});
    return listed;
  }
  // The keys the channel phase writes a record's guide under (ChannelOutcome::keys).
  listed.reserve(last_records_.size());
  for (const guide::ChannelRecord& record : last_records_) {
    std::vector<std::string>& keys = listed.emplace_back();
    for (const guide::LookedUp* field : {&record.uid, &record.id}) {
      if (field->value) keys.push_back("guide:" + *field->value);
    }
  }
  return listed;
}

bool Service::hold_guides(PassReport& report, const std::vector<PassSource>& sources) {
  Host& core = host_.core_host();
  const std::int64_t now = wall_now();
  const std::vector<std::vector<std::string>> listed = listed_keys();
  std::vector<guide::HeldSource> held = held_.end_pass(listed, held_.rewritten(), now);

  std::vector<std::string> keys;
  for (const guide::HeldSource& group : held)
    keys.insert(keys.end(), group.keys.begin(), group.keys.end());
  if (!keys.empty()) {
    std::optional<KeysRenewed> renewed;
    try {
      const std::unique_ptr<Store> store = host_.store();
      host_.run_native([&] { renewed = store->expire_each(keys, kHoldExpirySeconds); });
    } catch (const AttemptFailure& failure) {
      core.log_warning("cannot renew the expiry of " + guides_count(keys.size()) + ": " +
                       failure.what());
    }
    if (renewed && renewed->failure) {
      // Which keys are gone is not known: the ledger keeps them all for the next pass.
      core.log_warning("cannot renew the expiry of " + guides_count(keys.size()) + ": " +
                       core.failure_text(renewed->failure));
    } else if (renewed) {
      // A key EXPIRE did not find is gone from the store (deleted, or lapsed): not held.
      std::unordered_set<std::string> gone;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i >= renewed->renewed.size() || !renewed->renewed[i]) gone.insert(keys[i]);
      }
      if (!gone.empty()) {
        for (const std::string& key : gone) held_.forget(key);
        for (guide::HeldSource& group : held) {
          std::erase_if(group.keys,
                        [&gone](const std::string& key) { return gone.count(key) != 0; });
        }
        count_held_channels(held, listed);
      }
    }
  }

  bool any = false;
  for (const guide::HeldSource& group : held) {
    if (group.channels == 0) continue;
    const auto found = std::find_if(sources.begin(), sources.end(), [&group](const PassSource& s) {
      return s.shown == group.source;
    });
    std::string_view why = "it is not a source of this pass";
    if (found != sources.end()) {
      SourceReport& source = report.sources[static_cast<std::size_t>(found - sources.begin())];
      source.channels_held = group.channels;
      why = source.error ? "it failed this pass" : "it had no programmes for them this pass";
    }
    core.log_warning(guide::holding_warning(group, now, why));
    any = true;
  }

  if (const std::optional<std::string> refused = held_.refused_warning()) warn(*refused);
  const std::string text = held_.to_text();
  if (ledger_written_ != text) {
    try {
      host_.run_native(
          [&] { in_state_dir([&](const DirectoryRef& dir) { held_.write_file(dir); }); });
      ledger_written_ = text;
    } catch (const HostAbort&) {
      throw;
    } catch (const std::exception&) {
      core.log_warning("cannot keep the ledger of held guides: " +
                       core.failure_text(std::current_exception()));
    }
  }
  return any;
}

void Service::note_phase(std::size_t index, const AttemptFigures& figures) {
  if (figures.stage != AttemptStage::kChannelPhase) return;
  seen_[index].phase_ran = true;
  latest_list_source_ = index;
}

void Service::monitor_pass(PassReport& report, bool final) {
  const double wall = host_.wall_clock();
  const std::int64_t now = whole_seconds(wall);
  report.ended_at = wall;

  // Stored in this pass or held: the ledger knows every guide the service stored.
  const GuidesByKey& guides = held_.guides();
  std::vector<monitoring::GuideIds> carried;
  for (std::size_t i = 0; i < seen_.size(); ++i) {
    if (!seen_[i].phase_ran) continue;
    monitoring::GuideIds ids{report.sources[i].source,
                             {seen_[i].channel_ids.begin(), seen_[i].channel_ids.end()}};
    std::sort(ids.ids.begin(), ids.ids.end());
    carried.push_back(std::move(ids));
  }
  const std::vector<guide::ChannelOutcome>& list =
      latest_list_source_ ? seen_[*latest_list_source_].outcomes : earlier_list_;
  monitoring::PassCoverage coverage =
      monitoring::pass_coverage(listed_coverage(list, guides, now), now);
  report.channels_listed = coverage.listed;
  report.channels_with_guide = coverage.with_guide;
  report.channels_without_guide = coverage.without_guide.size();
  report.median_horizon = coverage.summary.median;
  report.shortest = coverage.summary.shortest;
  std::vector<monitoring::NearMiss> misses =
      monitoring::near_misses(coverage.without_guide, carried);
  report.uncarried = misses.size();
  misses.resize(std::min(misses.size(), kNamedChannelsAtMost));
  report.near_misses = std::move(misses);
  coverage.without_guide.resize(std::min(coverage.without_guide.size(), kNamedChannelsAtMost));
  report.without_guide = std::move(coverage.without_guide);

  for (std::size_t i = 0; i < report.sources.size(); ++i) {
    SourceReport& source = report.sources[i];
    source.coverage = i < seen_.size() && seen_[i].phase_ran
                          ? monitoring::source_coverage(stored_channels(seen_[i].outcomes), now)
                          : monitoring::HorizonSummary{};
    if (const auto found = last_success_.find(source.source); found != last_success_.end()) {
      source.last_success = found->second;
    }
    // Judged once per pass: after its success (its last attempt of the pass), else at the end.
    if (i < judged_.size() && !judged_[i] && source.attempts > 0 && (final || !source.error)) {
      judged_[i] = true;
      monitoring::SourcePass pass;
      pass.source = source.source;
      pass.ok = !source.error;
      pass.now = now;
      pass.latest_end = source.coverage.latest_end;
      pass.channels = source.channels_stored;
      pass.programmes = source.programmes;
      for (const std::string& warning : health_.update(pass)) warn(warning);
    }
    const monitoring::SourceFlags flags = health_.flags(source.source);
    source.stale = flags.stale;
    source.shrunk = flags.shrunk;
  }
  if (!final) return;
  if (latest_list_source_) earlier_list_ = seen_[*latest_list_source_].outcomes;
  keep_health();
  if (const std::optional<std::string> file = host_.metrics_file()) write_metrics(report, *file);
}

void Service::keep_health() {
  const std::string text = health_.to_text();
  if (health_written_ == text) return;
  try {
    host_.run_native(
        [&] { in_state_dir([&](const DirectoryRef& dir) { health_.write_file(dir); }); });
    health_written_ = text;
  } catch (const HostAbort&) {
    throw;
  } catch (const std::exception&) {
    warn("cannot keep the health of the sources: " +
         host_.core_host().failure_text(std::current_exception()));
  }
}

void Service::write_metrics(const PassReport& report, const std::string& file) {
  monitoring::PassMetrics metrics;
  metrics.duration_seconds = report.seconds;
  metrics.end_timestamp = report.ended_at;
  metrics.channels_listed = report.channels_listed;
  metrics.channels_with_guide = report.channels_with_guide;
  const std::int64_t now = whole_seconds(report.ended_at);
  const auto ahead = [now](std::optional<std::int64_t> end) -> std::optional<std::int64_t> {
    if (!end) return std::nullopt;
    return *end - now;
  };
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
    m.horizon_seconds = ahead(source.coverage.latest_end);
    if (source.coverage.shortest) m.shortest_horizon_seconds = source.coverage.shortest->seconds;
    m.median_horizon_seconds = source.coverage.median;
    m.stale = source.stale;
    m.shrunk = source.shrunk;
    metrics.sources.push_back(std::move(m));
  }
  const std::string text = monitoring::prometheus_text(metrics);
  try {
    host_.run_native([&] { monitoring::write_file_atomically(file, text); });
  } catch (const OsError& failure) {
    warn(std::string("metrics not written: ") + failure.what());
  }
}

void Service::warn(const std::string& message) {
  Host& core = host_.core_host();
  try {
    host_.run_native([&] { core.log_warning(message); });
  } catch (const Error&) {
  }
}

void Service::report_pass(const PassReport& report) {
  host_.report_pass(report);
  host_.notify("STATUS=" + status_line(report));
}

}  // namespace epg
