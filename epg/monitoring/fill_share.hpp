// With guides made of several sources: the share of the merged guides' time each source filled,
// across passes. A source whose share grows pass after pass is filling for sources after it that
// carry less and less: the winner is shrinking, and the source is named once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace epg::monitoring {

// How many passes in a row a source's share must grow, each time by at least
// kFillGrowthPermille of the merged guides' time, before it is named.
inline constexpr std::size_t kFillGrowingPasses = 3;
inline constexpr std::int64_t kFillGrowthPermille = 10;

class FillShare {
 public:
  // Takes one pass: each source's filled seconds (in the order of sources) and the time the
  // merged guides cover in all. Returns the warning texts of the sources named now: once per
  // run of growth, when it reaches kFillGrowingPasses passes; a pass in which the share does not
  // grow ends the run.
  std::vector<std::string> update(const std::vector<std::string>& sources,
                                  const std::vector<std::int64_t>& filled_seconds,
                                  std::int64_t guide_seconds);

 private:
  struct State {
    std::int64_t permille = 0;  // of the last pass
    std::int64_t run_from = 0;  // the share before the run of growth began
    std::size_t growing = 0;    // passes in a row that it grew
    bool named = false;         // in this run
  };
  std::map<std::string, State> states_;
};

}  // namespace epg::monitoring
