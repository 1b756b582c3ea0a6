// The service's passes: every source once an hour, the retries the schedule plans, the report of
// each pass and what the service manager hears of it. Each attempt of a source (its download,
// the downloads started ahead of their turn, the unpacking, the channel phase) runs here; what
// only the host can do (its clocks and sleep, Ctrl-C, printing, the channel list, the report) is
// behind ServiceHost.
//
// The Service holds the guides it stored for as long as they are true (guide::HeldGuides): an
// empty guide never replaces a current one, and at the end of every pass the current guides that
// nothing rewrote have their expiry renewed, so a source that fails for a while costs no channel
// its guide. The ledger and the health of the sources live in a state directory of their own,
// out of reach of every download and unpacking, read at start and written after every pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "epg/core/errors.hpp"
#include "epg/core/host.hpp"
#include "epg/core/settings.hpp"
#include "epg/core/store.hpp"
#include "epg/core/watchdog.hpp"
#include "epg/guide/channel_phase.hpp"
#include "epg/guide/held_guides.hpp"
#include "epg/monitoring/source_health.hpp"
#include "epg/retrieval/background_download.hpp"
#include "epg/retrieval/http.hpp"
#include "epg/service/attempt.hpp"
#include "epg/service/pass_report.hpp"
#include "epg/service/pass_schedule.hpp"

namespace epg {

// The host could not give what an attempt asked of it (the channel list, the request headers);
// what() is the line printed for it. Whether another attempt may mend it is may_mend's to say.
class AttemptFailure : public Error {
 public:
  using Error::Error;
};

// One source of a pass, as the host holds it.
struct PassSource {
  std::string shown;               // as printed: a password in the URL masked
  std::optional<std::string> url;  // none when the host's entry is not a string
  std::string refusal;             // the failure line of a source without url
};

// The evidence the loop leaves for a watchdog: an attempt ended, the main thread sleeps as
// asked, it woke.
class LoopEvidence {
 public:
  virtual ~LoopEvidence() = default;
  virtual void progress() noexcept = 0;
  virtual void sleeping_for(double seconds) noexcept = 0;
  virtual void awake() noexcept = 0;
};

// The evidence as the process's Watchdog takes it.
class WatchdogLoopEvidence final : public LoopEvidence {
 public:
  explicit WatchdogLoopEvidence(Watchdog& watchdog) : watchdog_(watchdog) {}
  void progress() noexcept override { watchdog_.progress(); }
  void sleeping_for(double seconds) noexcept override;
  void awake() noexcept override { watchdog_.awake(); }

 private:
  Watchdog& watchdog_;
};

// What only the host can do. Anything a method throws other than AttemptFailure ends the
// service: HostAbort for Ctrl-C or a failure of the host itself, passed on to the caller of
// Service.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  // Reads the configuration; returns how many sources it names.
  virtual std::size_t configure() = 0;

  // The host's monotonic clock, in seconds.
  virtual double clock() = 0;
  // The host's wall clock: UTC seconds since the epoch.
  virtual double wall_clock() = 0;
  // Waits `seconds` in one call of the host's sleep.
  virtual void sleep(double seconds) = 0;
  // Throws HostAbort when the host wants the service to stop (Ctrl-C).
  virtual void check_interrupt() = 0;

  virtual void print_line(std::string_view line) = 0;

  // The sources of the pass that begins, in the order they are visited.
  virtual std::vector<PassSource> pass_sources() = 0;

  // Fetches and decodes the channel list of the attempt that begins. Throws AttemptFailure.
  virtual void channel_list() = 0;
  // The records of the channel list fetched last, read where the channel phase begins. Throws
  // AttemptFailure (a list that is not one of records).
  virtual std::vector<guide::ChannelRecord> channel_records() = 0;

  // The request headers of a guide download. Throws AttemptFailure when they cannot be read.
  virtual retrieval::HeaderList request_headers() = 0;

  // Where the attempts print and log, and look for Ctrl-C while they work.
  virtual Host& core_host() = 0;

  // Where the attempt that begins stores its guides. Throws AttemptFailure.
  virtual std::unique_ptr<Store> store() = 0;

  // Runs native work that calls the host only through core_host() and the Store (an attempt,
  // the start or the end of a download ahead); a host may let others in meanwhile. Passes on
  // what `work` throws.
  virtual void run_native(const std::function<void()>& work) { work(); }

  // How many guide downloads of a pass may run at once. Above 1, the first attempts of the
  // sources after the current one download ahead of their turn; 1 keeps every download at its
  // source's turn.
  virtual std::size_t transfers_at_once() { return 1; }

  // Where the metrics for Prometheus go, as configured; none: nowhere. Asked at the end of
  // every pass.
  virtual std::optional<std::string> metrics_file() { return std::nullopt; }

  // Makes `report` the host's report of the last pass (LAST_PASS).
  virtual void report_pass(const PassReport& report) = 0;

  // Sends newline-separated assignments to the service manager. Never throws.
  virtual void notify(std::string_view state) noexcept = 0;
};

enum class PassMode {
  kService,  // retries within the hour, then the sleep to the next pass
  kOnce,     // every source once; no retry, no sleep
};

struct ServiceSetup {
  ScheduleTimes times;
  std::string work_dir = settings::kWorkDir;
  // Where the ledger of held guides and the health of the sources are kept across restarts, as
  // systemd made it (opened as it is); empty: state_directory(work_dir), made and checked as the
  // work directory is.
  std::string ledger_dir;
  LoopEvidence* watchdog = nullptr;  // none: no watchdog hears of the loop
};

// The service's own state directory beside the work directory: "epg-state/" in the work
// directory's parent (/tmp/kel/epg-state/ beside /tmp/kel/epg/).
std::string state_directory(const std::string& work_dir);

// The directory systemd keeps for the service across restarts (StateDirectory= in the unit): the
// first entry of STATE_DIRECTORY when it is an absolute path, else empty. Under the unit /tmp is
// private and emptied at every start, so the ledger kept in the work directory would be lost with
// each restart. `getenv` looks up one variable (null when unset).
std::string ledger_directory(const std::function<const char*(const char*)>& getenv);

class Service {
 public:
  explicit Service(ServiceHost& host, ServiceSetup setup = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The seconds a held guide's expiry is renewed to at the end of a pass: that of a write.
  static constexpr long long kHoldExpirySeconds = settings::kGuideExpirySeconds;

  // Configures, reads the ledger of held guides, says READY, then runs pass after pass. Leaves only
  // by an exception of the host.
  [[noreturn]] void run();

  // Configures, says READY, runs one pass in kOnce mode and returns its report.
  PassReport run_once();

  // One pass. Every source once in the order of pass_sources, then (kService) the retries that
  // the schedule plans and the sleep until the next pass is due. The report is handed over and
  // its STATUS sent before every sleep (and at the end of a kOnce pass) when an attempt changed
  // it; before the last of them the held guides are renewed (see hold_guides); the watchdog hears
  // of every attempt that ended and of every sleep. The sleep is asked for before the next pass is
  // due, whatever the sources do: each download ends by its deadline, and a retry runs only where
  // it fits.
  PassReport run_pass(std::size_t number, PassMode mode);

 private:
  // The host's configuration, the ledger of held guides from the work directory, then READY
  // with the number of sources.
  void configure();

  // The end of a pass: the ledger forgets what is no longer current or listed; the current
  // guides that nothing rewrote get their expiry renewed in one round, each source's share is
  // told in one WARNING record and its report's channels_held; the ledger is written. Nothing
  // here fails the pass: a failure is one WARNING record. Throws HostAbort only.
  // Returns whether some source's report now counts held channels.
  bool hold_guides(PassReport& report, const std::vector<PassSource>& sources);
  // Reads the ledger's file and that of the sources' health, once, at start: a missing one
  // silently, an unusable one (or the part of one that is damaged) ignored with one WARNING
  // record.
  void read_ledger();
  void read_state(const DirectoryRef& dir);
  // Runs use on the state directory (ServiceSetup::ledger_dir). Throws what opening it throws.
  void in_state_dir(const std::function<void(const DirectoryRef&)>& use);
  // Writes the sources' health when it changed; a failure is one WARNING record.
  void keep_health();
  // The keys of every channel of the latest channel list, by channel.
  std::vector<std::vector<std::string>> listed_keys();
  // The wall clock, in whole seconds.
  std::int64_t wall_now();

  // One attempt: "<source>: start", the channel list, the guide, "<source>: finished"; a failure
  // prints its line instead of "finished", and mendable says whether a retry may mend it. Once
  // the channel list is in, `start_ahead` starts the downloads of the sources after it.
  SourceReport attempt(std::size_t index, const std::vector<PassSource>& sources,
                       const PassSchedule& schedule, bool& mendable,
                       const std::function<void()>& start_ahead);

  // Starts the download of source `index` in the background, to end by `deadline` on the host's
  // clock. Declined (its attempt then downloads at its turn, and fails there in its own words)
  // for a source that is not a URL, headers that cannot be read, a work directory refused or a
  // thread that cannot start. Throws HostAbort only.
  void start_ahead(const PassSource& source, std::size_t index, double deadline);
  // Stops and forgets the download ahead of source `index`, if its attempt did not take it.
  void drop_ahead(std::size_t index) noexcept;
  // Stops and forgets every download ahead: the pass is over.
  void drop_all_ahead() noexcept;

  // When the download of source `index`, starting at `now`, must end: a minute before the next
  // pass, less what the sources after it still to come in the first round take at their last
  // measured cost (an equal share of the hour for one not yet measured), and never less than a
  // minute from its own start. A slow source so costs only itself, and the pass fits its hour.
  double download_deadline(const PassSchedule& schedule, const std::vector<PassSource>& sources,
                           std::size_t index, double now) const;

  // The native instant of `deadline` on the host's clock, read now.
  std::chrono::steady_clock::time_point native_deadline(double deadline);

  void report_pass(const PassReport& report);

  // Takes note of an attempt of source `index` that reached its channel phase: its outcomes
  // are then complete, and its channel list the latest.
  void note_phase(std::size_t index, const AttemptFigures& figures);
  // Completes report from what the pass's attempts saw, as of now on the wall clock: the
  // coverage of the latest channel list, the channels no guide carries and their near misses,
  // each source's horizon and latest success, and its stale and shrunk flags. Each source's
  // health is judged once per pass (a WARNING record for each change): after its successful
  // attempt, or at the end of the pass (`final`) for one whose last attempt failed. The end of
  // the pass also rewrites the metrics file.
  void monitor_pass(PassReport& report, bool final);
  // The metrics of report, written to file; a failure is one WARNING record.
  void write_metrics(const PassReport& report, const std::string& file);
  // Logs one WARNING record through the core host; a logger that fails loses only the record.
  void warn(const std::string& message);

  ServiceHost& host_;
  ServiceSetup setup_;
  // The duration of each source's latest attempt, by its shown name, across passes.
  std::map<std::string, double> last_cost_;
  // The guides held for as long as they are true, across passes and restarts.
  guide::HeldGuides held_;
  // The ledger's text as its file last held it (read or written); nothing when unknown.
  std::optional<std::string> ledger_written_;
  // The records of the latest channel list a channel phase ran over (or, after a pass without
  // one, the channel list fetched last), when records_known_.
  std::vector<guide::ChannelRecord> last_records_;
  bool records_known_ = false;
  // Whether a channel phase ran in the current pass, and whether the host holds a channel list.
  bool phase_ran_ = false;
  bool list_fetched_ = false;
  // The downloads started ahead of their source's turn, by index, until its attempt takes them.
  struct Ahead {
    std::unique_ptr<retrieval::BackgroundDownload> download;
    double deadline = 0;  // on the host's clock
  };
  std::map<std::size_t, Ahead> ahead_;

  // What the last attempt of each source of the pass saw, by index: its channel phase's
  // outcomes and the channel ids its guide files carry.
  struct Seen {
    bool phase_ran = false;
    std::vector<guide::ChannelOutcome> outcomes;
    std::unordered_set<std::string> channel_ids;
  };
  std::vector<Seen> seen_;
  // Whether each source of the pass had its health judged (SourceHealth, once per pass).
  std::vector<bool> judged_;
  // The source of this pass whose channel phase ran last, and so had the latest channel list.
  std::optional<std::size_t> latest_list_source_;
  // The latest channel list of the passes before, for a pass in which no channel phase ran.
  std::vector<guide::ChannelOutcome> earlier_list_;
  monitoring::SourceHealth health_;
  // The health's text as its file last held it; nothing when unknown.
  std::optional<std::string> health_written_;
  // The wall-clock end of each source's latest successful attempt, by its shown name.
  std::map<std::string, double> last_success_;
};

}  // namespace epg
