#include "epg/core/watchdog.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "epg/core/service_manager.hpp"

namespace epg {
namespace {

using Clock = WatchdogEvidence::Clock;

Clock::rep ticks(Clock::time_point t) noexcept { return t.time_since_epoch().count(); }

// a + b without overflowing past the largest time point.
Clock::rep saturating_add(Clock::rep a, Clock::rep b) noexcept {
  return a > std::numeric_limits<Clock::rep>::max() - b ? std::numeric_limits<Clock::rep>::max()
                                                        : a + b;
}

std::optional<std::uint64_t> decimal(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view digits(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::atomic<Watchdog*> installed{nullptr};
// The thread that installed the watchdog: evidence counts only from there, so that a transfer
// running on a thread of its own cannot keep a stuck main thread looking alive.
std::atomic<std::thread::id> evidence_thread{};

Watchdog* evidence_watchdog() noexcept {
  Watchdog* watchdog = installed.load(std::memory_order_acquire);
  if (watchdog == nullptr ||
      std::this_thread::get_id() != evidence_thread.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  return watchdog;
}

}  // namespace

WatchdogEvidence::WatchdogEvidence(Clock::duration interval, Clock::time_point now) noexcept
    : interval_(interval), last_progress_(ticks(now)) {}

void WatchdogEvidence::progress(Clock::time_point now) noexcept {
  last_progress_.store(ticks(now), std::memory_order_relaxed);
}

void WatchdogEvidence::sleeping_until(Clock::time_point now, Clock::time_point deadline) noexcept {
  progress(now);
  // The largest time point stands for "awake"; one tick less is as far away.
  sleep_deadline_.store(std::min(ticks(deadline), kAwake - 1), std::memory_order_release);
}

void WatchdogEvidence::awake(Clock::time_point now) noexcept {
  progress(now);
  // After the progress, so that a reader who sees the main thread awake also sees it fresh.
  sleep_deadline_.store(kAwake, std::memory_order_release);
}

bool WatchdogEvidence::fresh(Clock::time_point now) const noexcept {
  const Clock::rep deadline = sleep_deadline_.load(std::memory_order_acquire);
  if (deadline != kAwake) return ticks(now) <= saturating_add(deadline, interval_.count() / 2);
  return ticks(now) - last_progress_.load(std::memory_order_relaxed) <= interval_.count();
}

Watchdog::Watchdog(Clock::duration interval, Ping ping, Now now)
    : now_(now),
      evidence_(interval, now()),
      period_(std::max<Clock::duration>(interval / 2, std::chrono::milliseconds(1))),
      ping_(std::move(ping)),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

Watchdog::~Watchdog() {
  Watchdog* self = this;
  installed.compare_exchange_strong(self, nullptr);
  stop();
}

void Watchdog::ping() noexcept {
  int result = -EIO;
  try {
    result = ping_();
  } catch (...) {
  }
  // A lost ping costs at most this one; the next is half an interval away. The first one's error
  // waits for the main thread.
  int none = 0;
  if (result < 0) lost_ping_.compare_exchange_strong(none, result);
}

void Watchdog::run(const std::stop_token& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop.stop_requested()) {
    if (evidence_.fresh(now_())) ping();
    wake_.wait_for(lock, stop, period_, [] { return false; });
  }
}

std::optional<std::chrono::microseconds> service_watchdog_interval(
    const std::function<const char*(const char*)>& getenv, std::int64_t pid) {
  const char* socket = getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return std::nullopt;
  const std::optional<std::uint64_t> usec = decimal(getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0 ||
      *usec > static_cast<std::uint64_t>(std::chrono::microseconds::max().count())) {
    return std::nullopt;
  }
  // Set by systemd to the main process; a child that inherited the variables is not watched.
  if (const char* owner = getenv("WATCHDOG_PID"); owner != nullptr) {
    const std::optional<std::uint64_t> owner_pid = decimal(owner);
    if (!owner_pid || pid < 0 || *owner_pid != static_cast<std::uint64_t>(pid)) {
      return std::nullopt;
    }
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*usec));
}

namespace service_watchdog {

std::unique_ptr<Watchdog> start() {
  const auto interval = service_watchdog_interval(
      [](const char* name) { return std::getenv(name); }, static_cast<std::int64_t>(::getpid()));
  if (!interval) return nullptr;
  auto watchdog = std::make_unique<Watchdog>(std::chrono::duration_cast<Clock::duration>(*interval),
                                             [] { return notify_service_manager("WATCHDOG=1"); });
  install(watchdog.get());
  return watchdog;
}

Watchdog* install(Watchdog* watchdog) noexcept {
  evidence_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return installed.exchange(watchdog, std::memory_order_acq_rel);
}

int lost_ping() noexcept {
  const Watchdog* watchdog = installed.load(std::memory_order_acquire);
  return watchdog == nullptr ? 0 : watchdog->lost_ping();
}

void progress() noexcept {
  if (Watchdog* watchdog = evidence_watchdog()) watchdog->progress();
}

void sleeping_for(double seconds) noexcept {
  Watchdog* watchdog = evidence_watchdog();
  if (watchdog == nullptr) return;
  // A NaN or negative wait ends at once; one beyond a century is as good as for ever.
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  const double bounded = seconds > 0 ? std::min(seconds, kLongest) : 0.0;
  watchdog->sleeping_until(watchdog->now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(bounded)));
}

void awake() noexcept {
  if (Watchdog* watchdog = evidence_watchdog()) watchdog->awake();
}

}  // namespace service_watchdog

}  // namespace epg
