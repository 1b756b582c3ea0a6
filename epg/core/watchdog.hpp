// Keeps systemd's watchdog fed only while the service shows that it is getting on with its work.
//
// The main thread leaves evidence (progress, "sleeping until", "awake"); a helper thread sends
// WATCHDOG=1 every half interval, but only while that evidence is fresh. A main thread that is
// stuck (no progress for a whole interval, or a sleep that overran its end by half an interval)
// stops the pings, and systemd restarts the service one interval after the last one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "epg/core/thread.hpp"

namespace epg {

// What the main thread has shown, and whether it is recent enough to keep the watchdog fed.
// One thread writes, another reads: lock-free atomics, so progress() can sit on hot paths.
class WatchdogEvidence {
 public:
  using Clock = std::chrono::steady_clock;

  // Fresh from `now`: a watchdog started at the service's start has until one interval later.
  WatchdogEvidence(Clock::duration interval, Clock::time_point now) noexcept;

  void progress(Clock::time_point now) noexcept;
  // The main thread is about to wait until `deadline` (and is getting on: it got this far).
  void sleeping_until(Clock::time_point now, Clock::time_point deadline) noexcept;
  // The wait is over; counts as progress.
  void awake(Clock::time_point now) noexcept;

  // Awake: progress within the last interval. Asleep: not yet half an interval past the
  // deadline (the grace for a host whose sleep returns late).
  [[nodiscard]] bool fresh(Clock::time_point now) const noexcept;

 private:
  static constexpr Clock::rep kAwake = std::numeric_limits<Clock::rep>::max();

  Clock::duration interval_;
  std::atomic<Clock::rep> last_progress_;
  std::atomic<Clock::rep> sleep_deadline_{kAwake};
};

// The helper thread: pings through `ping` at once and then every half interval while the
// evidence is fresh. The evidence calls come from the main thread; stop() or destruction stops
// the thread. The thread never reports anything itself: the first ping that failed is kept for
// the main thread (lost_ping).
class Watchdog {
 public:
  using Clock = WatchdogEvidence::Clock;
  using Now = Clock::time_point (*)();
  // Sends one ping: 0 when it was sent, a negative errno when it was lost (as
  // notify_service_manager returns). An exception counts as a lost ping of no known error.
  using Ping = std::function<int()>;

  // `now` is the clock of both the evidence and the thread's decisions (a test's fake clock); the
  // thread's waits between pings are real time. Throws std::system_error when the thread cannot
  // be started.
  Watchdog(Clock::duration interval, Ping ping, Now now = &Clock::now);
  // Uninstalls it (service_watchdog::install) and stops the thread.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void progress() noexcept { evidence_.progress(now_()); }
  void sleeping_until(Clock::time_point deadline) noexcept {
    evidence_.sleeping_until(now_(), deadline);
  }
  void awake() noexcept { evidence_.awake(now_()); }
  [[nodiscard]] Clock::time_point now() const noexcept { return now_(); }

  // Ends the pings and waits for the thread (at most one ping's time): no ping follows. Idempotent.
  void stop() noexcept { thread_.stop(); }
  // The result of the first ping that was lost (a negative errno; -EIO for one that threw), 0
  // while none was. It stays once set.
  [[nodiscard]] int lost_ping() const noexcept { return lost_ping_.load(); }

 private:
  void run(const std::stop_token& stop);
  void ping() noexcept;

  Now now_;
  WatchdogEvidence evidence_;
  Clock::duration period_;
  Ping ping_;
  std::atomic<int> lost_ping_{0};
  std::mutex mutex_;
  std::condition_variable_any wake_;  // waited on for the period or the stop request
  Thread thread_;                     // last: it starts once everything it uses exists
};

// The watchdog interval systemd set for this process: WATCHDOG_USEC (a positive decimal number of
// microseconds) with NOTIFY_SOCKET set, and WATCHDOG_PID, where set, naming `pid`. Otherwise none:
// the process is not under a watchdog. `getenv` looks up one variable (null when unset).
std::optional<std::chrono::microseconds> service_watchdog_interval(
    const std::function<const char*(const char*)>& getenv, std::int64_t pid);

// The process's own watchdog, as the service and the core's long work reach it. Every call does
// nothing while none is started, so the core can call them unconditionally.
namespace service_watchdog {

// Starts the watchdog when systemd asked for one (service_watchdog_interval of this process's
// environment), pinging with notify_service_manager("WATCHDOG=1"); null, and no thread, when it
// did not. The evidence calls below reach it until it is destroyed.
std::unique_ptr<Watchdog> start();

// lost_ping() of the installed watchdog; 0 when none is installed. For the main thread, which
// reports the first lost notification of the process.
int lost_ping() noexcept;

// Makes `watchdog` (or none, with null) the one the calls below reach; the service's own is
// installed by start(). Returns the one it replaces.
Watchdog* install(Watchdog* watchdog) noexcept;

// Work is getting on: bytes arrived, a program wrote or ended, a channel is done. Cheap (a clock
// read and an atomic store), for hot paths.
void progress() noexcept;
// The main thread is about to sleep for `seconds`, and then has woken.
void sleeping_for(double seconds) noexcept;
void awake() noexcept;

}  // namespace service_watchdog

}  // namespace epg
