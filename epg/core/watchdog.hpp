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
#include <thread>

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
// evidence is fresh. The evidence calls come from the main thread; destruction stops the thread.
class Watchdog {
 public:
  using Clock = WatchdogEvidence::Clock;
  using Now = Clock::time_point (*)();

  // `now` is the clock of both the evidence and the thread's decisions (a test's fake clock); the
  // thread's waits between pings are real time.
  Watchdog(Clock::duration interval, std::function<void()> ping, Now now = &Clock::now);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void progress() noexcept { evidence_.progress(now_()); }
  void sleeping_until(Clock::time_point deadline) noexcept {
    evidence_.sleeping_until(now_(), deadline);
  }
  void awake() noexcept { evidence_.awake(now_()); }
  [[nodiscard]] Clock::time_point now() const noexcept { return now_(); }

 private:
  void run();

  Now now_;
  WatchdogEvidence evidence_;
  Clock::duration period_;
  std::function<void()> ping_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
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
