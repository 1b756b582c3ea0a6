// The service's passes: every source once an hour, the retries the schedule plans, the report of
// each pass and what the service manager hears of it. What belongs to the host (its clock and
// sleep, the channel list, loading one source's guide, the pass report, Ctrl-C) is behind
// ServiceHost.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "epg/core/errors.hpp"
#include "epg/core/pass_report.hpp"
#include "epg/core/pass_schedule.hpp"

namespace epg {

// An attempt of one source failed. what() is the line printed for it; mendable says whether
// another attempt within the hour may succeed (the network, an HTTP status, the unpacking, the
// channel list), which a wrong type or a configuration error never does.
class AttemptFailure : public Error {
 public:
  AttemptFailure(const std::string& text, bool mendable) : Error(text), mendable_(mendable) {}
  bool mendable() const noexcept { return mendable_; }

 private:
  bool mendable_;
};

// The host side of the service. Anything a method throws other than AttemptFailure ends the
// service: HostAbort for Ctrl-C or a failure of the host itself, passed on to the caller of
// Service.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  // Reads the configuration; returns how many sources it names.
  virtual std::size_t configure() = 0;

  // The host's monotonic clock, in seconds.
  virtual double clock() = 0;
  // Waits `seconds` in one call of the host's sleep.
  virtual void sleep(double seconds) = 0;
  // Throws HostAbort when the host wants the service to stop (Ctrl-C).
  virtual void check_interrupt() = 0;

  virtual void print_line(std::string_view line) = 0;

  // The sources of the pass that begins, as shown (a password in a URL masked), in the order
  // they are visited. The host keeps the pass's own view of them for load_guide, and starts the
  // pass's record of written keys afresh: retries within the pass share it.
  virtual std::vector<std::string> begin_pass() = 0;

  // Fetches the channel list for the next load_guide. Throws AttemptFailure.
  virtual void fetch_channel_list() = 0;

  // Downloads and unpacks source `index` of the pass, then runs its channel phase over the
  // channel list last fetched. The download must end by `download_deadline` on this host's
  // clock: read when the download starts, the rest is counted natively. Fills the figures of
  // `report` (bytes, channels, programmes), also when it throws AttemptFailure.
  virtual void load_guide(std::size_t index, double download_deadline, SourceReport& report) = 0;

  // How many guide downloads of a pass may run at once. Above 1, the first attempts of the
  // sources after the current one download ahead of their turn (see prefetch); 1 keeps every
  // download at its source's turn.
  virtual std::size_t transfers_at_once() { return 1; }

  // Starts the download of source `index` of the pass in the background, to end by
  // `download_deadline` (read now on this host's clock); the load_guide of that source at its
  // turn then takes its body (or its failure) instead of downloading, and ignores its own
  // deadline. A host may decline (load_guide downloads then). Throws HostAbort only.
  virtual void prefetch(std::size_t /*index*/, double /*download_deadline*/) {}

  // Forgets the background download of source `index` that its load_guide did not take (its
  // attempt failed before): stopped, its body removed.
  virtual void drop_prefetch(std::size_t /*index*/) noexcept {}

  // The pass is over, also by an exception: every background download still running is stopped
  // and waited for, and its body removed.
  virtual void end_pass() noexcept {}

  // Makes `report` the host's report of the last pass (LAST_PASS).
  virtual void report_pass(const PassReport& report) = 0;

  // Sends newline-separated assignments to the service manager. Never throws.
  virtual void notify(std::string_view state) noexcept = 0;

  // Evidence for the watchdog that the loop is getting on (an attempt ended), and that its main
  // thread sleeps as asked. These defaults feed the process's watchdog (service_watchdog).
  virtual void progress() noexcept;
  virtual void sleeping_for(double seconds) noexcept;
  virtual void awake() noexcept;
};

enum class PassMode {
  kService,  // retries within the hour, then the sleep to the next pass
  kOnce,     // every source once; no retry, no sleep
};

class Service {
 public:
  explicit Service(ServiceHost& host, ScheduleTimes times = {});

  // Configures, says READY, then runs pass after pass. Leaves only by an exception of the host.
  [[noreturn]] void run();

  // Configures, says READY, runs one pass in kOnce mode and returns its report.
  PassReport run_once();

  // One pass. Every source once in the order of begin_pass, then (kService) the retries that the
  // schedule plans and the sleep until the next pass is due. The report is handed over and its
  // STATUS sent before every sleep (and at the end of a kOnce pass) when an attempt changed it;
  // the watchdog hears of every attempt that ended and of every sleep.
  PassReport run_pass(std::size_t number, PassMode mode);

 private:
  // The host's configuration, then READY with the number of sources.
  void configure();
  // One attempt: "<source>: start", the channel list, the guide, "<source>: finished"; a failure
  // prints its line instead of "finished". mendable is set when a retry may succeed.
  // In the first round, the downloads of the sources after `index` start in the background
  // once its channel list is in, up to transfers_at_once() at once with its own (`ahead`).
  SourceReport attempt(std::size_t index, const std::string& source, double download_deadline,
                       bool& mendable, const std::function<void()>& start_ahead);

  // When the download of source `index`, starting at `now`, must end: a minute before the next
  // pass, less what the sources after it still to come in the first round take at their last
  // measured cost (an equal share of the hour for one not yet measured), and never less than a
  // minute from now. A slow source so costs only itself, and the pass still fits its hour.
  double download_deadline(const PassSchedule& schedule, const std::vector<std::string>& sources,
                           std::size_t index, double now) const;

  void report_pass(const PassReport& report);

  ServiceHost& host_;
  ScheduleTimes times_;
  // The duration of each source's latest attempt, by its shown name, across passes.
  std::map<std::string, double> last_cost_;
};

}  // namespace epg
