#include "epg/service/pass_schedule.hpp"

#include <algorithm>
#include <utility>

namespace epg {

PassSchedule::PassSchedule(std::size_t sources, double pass_start, ScheduleTimes times)
    : states_(sources), pass_start_(pass_start), times_(std::move(times)) {}

void PassSchedule::record(std::size_t source, bool retry, double started, double ended) {
  SourceState& state = states_.at(source);
  ++state.attempts;
  state.pending = false;
  if (!retry || state.attempts > times_.retry_delays_s.size()) return;
  state.due = ended + times_.retry_delays_s[state.attempts - 1];
  state.last_duration = std::max(0.0, ended - started);
  state.pending = fits(state, state.due);
}

bool PassSchedule::fits(const SourceState& state, double at) const {
  // However fast the attempt that failed, the retry's download is given its minute.
  const double takes = std::max(state.last_duration, times_.min_download_s);
  return at + takes + times_.min_sleep_s <= next_pass_start();
}

PassSchedule::Step PassSchedule::next(double now) const {
  for (std::size_t i = 0; i < states_.size(); ++i) {
    if (states_[i].attempts == 0) return {Step::Kind::kAttempt, i, 0};
  }
  const SourceState* earliest = nullptr;
  std::size_t index = 0;
  for (std::size_t i = 0; i < states_.size(); ++i) {
    // A retry delayed by the first round (or by other retries) may not fit before the next pass.
    if (!states_[i].pending || !fits(states_[i], std::max(now, states_[i].due))) continue;
    if (earliest == nullptr || states_[i].due < earliest->due) {
      earliest = &states_[i];
      index = i;
    }
  }
  if (earliest != nullptr) {
    if (earliest->due <= now) return {Step::Kind::kAttempt, index, 0};
    return {Step::Kind::kWait, index, earliest->due - now};
  }
  return {Step::Kind::kNextPass, 0, std::max(times_.min_sleep_s, next_pass_start() - now)};
}

}  // namespace epg
