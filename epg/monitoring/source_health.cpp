#include "epg/monitoring/source_health.hpp"

#include <algorithm>

#include "epg/monitoring/coverage.hpp"

namespace epg::monitoring {
namespace {

// At least kShrinkPercent fewer than before (exactly that many fewer counts).
bool fell(std::size_t before, std::size_t now) {
  return before > 0 && now * 100 <= before * (100 - kShrinkPercent);
}

std::string ends(std::int64_t end, std::int64_t now) {
  if (end < now) return "ended " + format_horizon(now - end) + " ago";
  return "ends in " + format_horizon(end - now);
}

std::string figures(std::size_t channels, std::size_t programmes) {
  return std::to_string(channels) + " channels with programmes, " + std::to_string(programmes) +
         " programmes";
}

}  // namespace

std::vector<std::string> SourceHealth::update(const SourcePass& pass) {
  State& state = states_[pass.source];
  // Each pass accounts for the time since the source's pass before it; only a successful one
  // counts that time towards an unmoved end.
  const std::int64_t elapsed =
      state.last_pass ? std::max<std::int64_t>(0, pass.now - *state.last_pass) : 0;
  state.last_pass = pass.now;
  std::vector<std::string> warnings;
  if (!pass.ok) return warnings;

  if (pass.latest_end && state.latest_end == pass.latest_end) {
    state.unmoved_seconds += elapsed;
  } else {
    state.unmoved_seconds = 0;
  }
  state.latest_end = pass.latest_end;

  std::string why_stale;
  if (!pass.latest_end) {
    why_stale = "it stored no programmes";
  } else if (*pass.latest_end - pass.now < kStaleHorizonSeconds) {
    why_stale = "its latest programme " + ends(*pass.latest_end, pass.now) + ", under " +
                format_horizon(kStaleHorizonSeconds) + " ahead";
  } else if (state.unmoved_seconds >= kStuckEndSeconds) {
    why_stale = "its latest programme end has not moved for " +
                format_horizon(state.unmoved_seconds) + " of successful passes (it " +
                ends(*pass.latest_end, pass.now) + ")";
  }
  const bool stale = !why_stale.empty();
  if (stale && !state.flags.stale) {
    warnings.push_back(pass.source + " is stale: " + why_stale);
  } else if (!stale && state.flags.stale) {
    warnings.push_back(pass.source + " is no longer stale: its latest programme " +
                       ends(*pass.latest_end, pass.now));
  }
  state.flags.stale = stale;

  if (!state.compared) {
    state.compared = true;
  } else {
    const bool smaller =
        fell(state.channels, pass.channels) || fell(state.programmes, pass.programmes);
    const std::string before = figures(state.channels, state.programmes);
    if (smaller && !state.flags.shrunk) {
      warnings.push_back(pass.source + " has shrunk: " + figures(pass.channels, pass.programmes) +
                         " (was " + before + ")");
      state.flags.shrunk = true;
      return warnings;  // judged against the size before the shrink until it recovers
    }
    if (smaller) return warnings;
    if (state.flags.shrunk) {
      warnings.push_back(pass.source +
                         " is no longer shrunk: " + figures(pass.channels, pass.programmes) +
                         " (before it shrank: " + before + ")");
      state.flags.shrunk = false;
    }
  }
  state.channels = pass.channels;
  state.programmes = pass.programmes;
  return warnings;
}

SourceFlags SourceHealth::flags(const std::string& source) const {
  const auto found = states_.find(source);
  return found == states_.end() ? SourceFlags{} : found->second.flags;
}

}  // namespace epg::monitoring
