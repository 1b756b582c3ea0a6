// The service loop: every source once an hour, the retries the schedule plans, the sleeps, and
// the report of each pass with what the service manager hears of it. The loop owns the order of
// things and nothing else: one source's attempt is SourceAttempt's (with the downloads started
// ahead, AheadDownloads), the hold of the guides already stored is HoldKeeper's, and what an
// operator watches is PassMonitor's. The loop also keeps the hold's invariant (RenewalDue, in
// pass_schedule.hpp): every current held guide is renewed at the start of each pass and before
// any step that could otherwise outlast its expiry. What only the host can do is behind
// ServiceHost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "epg/core/settings.hpp"
#include "epg/service/channel_list.hpp"
#include "epg/service/hold_keeper.hpp"
#include "epg/service/pass_monitor.hpp"
#include "epg/service/pass_report.hpp"
#include "epg/service/pass_schedule.hpp"
#include "epg/service/service_host.hpp"
#include "epg/service/source_attempt.hpp"

namespace epg {

enum class PassMode {
  kService,  // retries within the hour, then the sleep to the next pass
  kOnce,     // every source once; no retry, no sleep
};

struct ServiceSetup {
  ScheduleTimes times;
  std::string work_dir = settings::kWorkDir;
  LoopEvidence* watchdog = nullptr;  // none: no watchdog hears of the loop
};

// The directory systemd keeps for the service across restarts (StateDirectory= in the unit): the
// first entry of STATE_DIRECTORY when it is an absolute path, else empty. Under the unit /tmp is
// private and emptied at every start, so the ledger kept in the work directory would be lost with
// each restart. `getenv` looks up one variable (null when unset).
std::string ledger_directory(const std::function<const char*(const char*)>& getenv);

class Service {
 public:
  explicit Service(ServiceHost& host, ServiceSetup setup = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The seconds a held guide's expiry is renewed to: that of a write.
  static constexpr long long kHoldExpirySeconds = HoldKeeper::kExpirySeconds;

  // Configures, reads the ledger of held guides, says READY, then runs pass after pass. Leaves only
  // by an exception of the host.
  [[noreturn]] void run();

  // Configures, says READY, runs one pass in kOnce mode and returns its report.
  PassReport run_once();

  // One pass. Every source once in the order of pass_sources, then (kService) the retries that
  // the schedule plans and the sleep until the next pass is due. The held guides are renewed
  // at its start and whenever a renewal is due. The report is handed over and its STATUS sent
  // before every sleep (and at the end of a kOnce pass) when an attempt changed it; before the
  // last of them the hold ends the pass (see HoldKeeper::end_pass); the watchdog hears of every
  // attempt that ended and of every sleep. The sleep is asked for before the next pass is due,
  // whatever the sources do: each download ends by its deadline, and a retry runs only where it
  // fits.
  PassReport run_pass(std::size_t number, PassMode mode);

  // The host's configuration, the ledger of held guides, then READY with the number of sources.
  // run and run_once begin with it.
  void configure();

 private:
  struct Pass;
  // One attempt of the source `index`, its report and the schedule's record of it.
  void attempt(Pass& pass, std::size_t index, PassMode mode);
  // Renews every current held guide when a step that may last until `until` (on the host's
  // clock) could otherwise outlast a renewed expiry.
  void renew_before(double until);

  // When the download of source `index`, starting at `now`, must end: a minute before the next
  // pass, less what the sources after it still to come in the first round take at their last
  // measured cost (an equal share of the hour for one not yet measured), and never less than a
  // minute from its own start. A slow source so costs only itself, and the pass fits its hour.
  double download_deadline(const PassSchedule& schedule, const std::vector<PassSource>& sources,
                           std::size_t index, double now) const;

  // The report completed as of now and handed over, with its STATUS.
  void report_pass(PassReport& report, bool pass_over);
  std::int64_t wall_now();

  ServiceHost& host_;
  ServiceSetup setup_;
  std::size_t transfers_ = 1;
  HoldKeeper hold_;
  PassMonitor monitor_;
  AheadDownloads downloads_ahead_;
  SourceAttempt attempt_;
  RenewalDue renewal_;
  // The duration of each source's latest attempt, by its shown name, across passes.
  std::map<std::string, double> last_cost_;
  // The latest channel list of records, across passes; null while none came.
  SharedChannelList latest_list_;
};

}  // namespace epg
