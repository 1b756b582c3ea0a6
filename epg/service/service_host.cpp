/*
 * Turns the loop's sleeps into wake-up times for the watchdog, and keeps the failures of side
 * steps out of the pass. best_effort reduces a failure to one text and passes it to warn, which
 * logs it through run_native. HostAbort leaves both functions, so an interrupt still reaches the
 * loop's caller.
 */
#include "epg/service/service_host.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

namespace epg {

void WatchdogLoopEvidence::sleeping_for(double seconds) noexcept {
  using Clock = Watchdog::Clock;
  // A NaN or negative wait ends at once; one beyond a century is as good as for ever.
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  // The comparison is false for NaN, which std::min alone would return unchanged.
  const double bounded = seconds > 0 ? std::min(seconds, kLongest) : 0.0;
  watchdog_.sleeping_until(watchdog_.now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(bounded)));
}

void warn(ServiceHost& host, const std::string& message) {
  Host& core = host.core_host();
  try {
    host.run_native([&] { core.log_warning(message); });
  } catch (const HostAbort&) {
    throw;
  } catch (const std::exception&) {
  }
}

bool best_effort(ServiceHost& host, std::string_view what, const std::function<void()>& step,
                 FailureWords words) {
  std::string text;
  try {
    step();
    return true;
  } catch (const HostAbort&) {
    throw;
  } catch (const AttemptFailure& failure) {
    text = failure.what();
  } catch (const std::exception& failure) {
    // AttemptFailure is caught above, so `words` matters only for other exceptions.
    text = words == FailureWords::kNative ? std::string(failure.what())
                                          : host.core_host().failure_text(std::current_exception());
  }
  if (!what.empty()) warn(host, std::string(what) + ": " + text);
  return false;
}

}  // namespace epg
