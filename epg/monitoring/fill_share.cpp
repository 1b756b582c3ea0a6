/*
 * Compares each source's permille of the merged time with that of its previous pass and counts the
 * steps that are large enough. State is kept by source name, so a source left out of a pass keeps
 * its share and its run.
 */
#include "epg/monitoring/fill_share.hpp"

namespace epg::monitoring {
namespace {

std::string percent(std::int64_t permille) {
  return std::to_string(permille / 10) + "." + std::to_string(permille % 10) + "%";
}

}  // namespace

std::vector<std::string> FillShare::update(const std::vector<std::string>& sources,
                                           const std::vector<std::int64_t>& filled_seconds,
                                           std::int64_t guide_seconds) {
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < sources.size() && i < filled_seconds.size(); ++i) {
    const std::int64_t permille = guide_seconds > 0 ? filled_seconds[i] * 1000 / guide_seconds : 0;
    const auto [where, added] = states_.try_emplace(sources[i]);
    State& state = where->second;
    // A first sighting has nothing to compare with and only sets the baseline.
    if (added) {
      state.permille = permille;
      continue;
    }
    // Shares of 100, 110, 125 and 140 permille make three steps, so the fourth pass warns with
    // "10.0% to 14.0% over 3 passes".
    if (permille >= state.permille + kFillGrowthPermille) {
      if (state.growing++ == 0) state.run_from = state.permille;
    } else {
      state.growing = 0;
      state.named = false;
    }
    state.permille = permille;
    if (state.growing >= kFillGrowingPasses && !state.named) {
      state.named = true;
      warnings.push_back(sources[i] +
                         " fills a growing share of the merged guides: " + percent(state.run_from) +
                         " to " + percent(permille) + " over " + std::to_string(state.growing) +
                         " passes; the sources after it carry less and less");
    }
  }
  return warnings;
}

}  // namespace epg::monitoring
