// What the service loop needs of the program that runs it, and what it hands back: the host's
// configuration as one value, its clocks and sleep, the channel list as a value, the stores the
// attempts write to, and the report of each pass.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epg/config/config_files.hpp"
#include "epg/core/errors.hpp"
#include "epg/core/host.hpp"
#include "epg/core/settings.hpp"
#include "epg/core/store.hpp"
#include "epg/core/watchdog.hpp"
#include "epg/retrieval/http.hpp"
#include "epg/service/channel_list.hpp"
#include "epg/service/pass_report.hpp"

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

// The host's configuration, read once at start.
struct ServiceConfig {
  std::size_t sources = 0;  // how many the configuration names
  // How many guide downloads of a pass may run at once. Above 1, the first attempts of the
  // sources after the current one download ahead of their turn; 1 keeps every download at its
  // source's turn.
  std::size_t transfers = settings::kTransfersAtOnce;
  // Where the state kept across restarts lives (the ledger of held guides); empty: in the work
  // directory.
  std::string state_dir;
  // The settings of epg.yml beside its sources (the metrics file among them).
  config::GuideSettings guide;
};

// What only the host can do. Anything a method throws other than AttemptFailure ends the
// service: HostAbort for Ctrl-C or a failure of the host itself, passed on to the caller of
// Service.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  // Reads the configuration.
  virtual ServiceConfig configure() = 0;

  // The host's monotonic clock, in seconds.
  virtual double clock() = 0;
  // The host's wall clock: UTC seconds since the epoch.
  virtual double wall_clock() = 0;
  // Waits `seconds` in one call of the host's sleep.
  virtual void sleep(double seconds) = 0;

  // The sources of the pass that begins, in the order they are visited.
  virtual std::vector<PassSource> pass_sources() = 0;

  // Fetches and decodes the channel list of the attempt that begins, once. Throws
  // AttemptFailure; a body that is not a list of records is a value saying so.
  virtual SharedChannelList channel_list() = 0;

  // The request headers of a guide download. Throws AttemptFailure when they cannot be read.
  virtual retrieval::HeaderList request_headers() = 0;

  // Where the loop and its attempts print and log, and look for Ctrl-C (HostAbort).
  virtual Host& core_host() = 0;

  // Where the attempt that begins stores its guides. Throws AttemptFailure.
  virtual std::unique_ptr<Store> store() = 0;

  // Runs native work that calls the host only through core_host() and the Store (an attempt,
  // the start or the end of a download ahead, a record logged); a host may let others in
  // meanwhile. Passes on what `work` throws.
  virtual void run_native(const std::function<void()>& work) { work(); }

  // Makes `report` the host's report of the last pass (LAST_PASS).
  virtual void report_pass(const PassReport& report) = 0;

  // Sends newline-separated assignments to the service manager. Never throws.
  virtual void notify(std::string_view state) noexcept = 0;
};

// The one policy for a step that must not fail the pass (a renewal, the ledger's write, the
// metrics, a warning, a download started ahead): HostAbort passes on; anything else it throws is
// one WARNING record, `what` + ": " + the failure (what() of an AttemptFailure, else the core
// host's text for it, or its what() when `words` says so), or none for an empty `what` (a failure
// already told). A record that cannot be logged is lost alone. Returns whether the step ended
// without a failure.
enum class FailureWords { kHost, kNative };
bool best_effort(ServiceHost& host, std::string_view what, const std::function<void()>& step,
                 FailureWords words = FailureWords::kHost);

// Logs one WARNING record through the core host; a logger that fails loses only the record.
void warn(ServiceHost& host, const std::string& message);

}  // namespace epg
