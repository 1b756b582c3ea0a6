/*
 * Compares a source's summed fault count with the one kept for it in totals_ and words a message
 * when the difference matters, with described() listing the kinds and one example.
 */
#include "epg/monitoring/programme_faults_health.hpp"

namespace epg::monitoring {
namespace {

std::string programmes(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " faulty programme" : " faulty programmes");
}

// "out_of_order 3, overlap 1; for example channel c1, 2021-05-01 23:00:00 to ... (overlap)"
std::string described(const SourceFaults& pass) {
  std::string text;
  for (const FaultTally& tally : pass.faults) {
    if (tally.count == 0) continue;
    if (!text.empty()) text += ", ";
    text += tally.kind + " " + std::to_string(tally.count);
  }
  if (!pass.example_channel.empty()) {
    text += "; for example channel " + pass.example_channel + ", the programme from " +
            pass.example_start + " to " +
            (pass.example_stop.empty() ? "(no stop)" : pass.example_stop) + " (" +
            pass.example_kind + ")";
  }
  return text;
}

}  // namespace

std::optional<std::string> ProgrammeFaultsHealth::update(const SourceFaults& pass) {
  std::size_t total = 0;
  for (const FaultTally& tally : pass.faults) total += tally.count;
  // operator[] starts an unknown source at 0, so its first pass warns if it has faults and stays
  // silent if it has none.
  std::size_t& before = totals_[pass.source];
  const std::size_t was = before;
  before = total;
  if (total == was) return std::nullopt;
  if (total == 0) {
    return pass.source + " has no faulty programmes inside its guide any more (" + programmes(was) +
           " before)";
  }
  if (was == 0) {
    return pass.source + " has " + programmes(total) + " inside its guide: " + described(pass);
  }
  const std::size_t change = total > was ? total - was : was - total;
  // A change of at most half puts the old count back, so slow drift adds up: after 10 was told, 15
  // is silent (5 * 2 <= 10) and 16 on the next pass warns (6 * 2 > 10).
  if (change * 2 <= was) {
    before = was;  // judged against the count that was last told
    return std::nullopt;
  }
  return pass.source + " has " + programmes(total) + " inside its guide (" + std::to_string(was) +
         " before): " + described(pass);
}

}  // namespace epg::monitoring
