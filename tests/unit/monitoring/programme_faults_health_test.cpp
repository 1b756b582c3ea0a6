// ProgrammeFaultsHealth: a warning when a source's faulty programmes appear, change by more than
// half of the count last told, or are gone; nothing otherwise.
#include "epg/monitoring/programme_faults_health.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace epg::monitoring {
namespace {

SourceFaults faults(const std::string& source, std::size_t overlaps, std::size_t duplicates) {
  SourceFaults pass;
  pass.source = source;
  pass.faults = {{"duplicate", duplicates}, {"overlap", overlaps}};
  if (overlaps + duplicates > 0) {
    pass.example_channel = "c1";
    pass.example_kind = overlaps > 0 ? "overlap" : "duplicate";
    pass.example_start = "2021-05-01 10:00:00";
    pass.example_stop = "2021-05-01 11:30:00";
  }
  return pass;
}

std::vector<std::string> told(ProgrammeFaultsHealth& health,
                              const std::vector<SourceFaults>& passes) {
  std::vector<std::string> warnings;
  for (const SourceFaults& pass : passes) {
    if (const std::optional<std::string> warning = health.update(pass))
      warnings.push_back(*warning);
  }
  return warnings;
}

TEST(ProgrammeFaultsHealth, TellsTheChangesThatMatterOnly) {
  ProgrammeFaultsHealth health;
  const std::string example =
      "; for example channel c1, the programme from 2021-05-01 10:00:00 to 2021-05-01 11:30:00 "
      "(overlap)";
  EXPECT_EQ(
      told(health, {faults("s", 0, 0), faults("s", 4, 0), faults("s", 5, 1), faults("s", 6, 0),
                    faults("s", 7, 0), faults("s", 0, 0), faults("s", 0, 0)}),
      (std::vector<std::string>{
          "s has 4 faulty programmes inside its guide: overlap 4" + example,
          // 6 and 5 differ from the 4 told by half or less; 7 by more than half.
          "s has 7 faulty programmes inside its guide (4 before): overlap 7" + example,
          "s has no faulty programmes inside its guide any more (7 faulty programmes "
          "before)"}));
}

TEST(ProgrammeFaultsHealth, KeepsEachSourceApart) {
  ProgrammeFaultsHealth health;
  EXPECT_EQ(told(health, {faults("a", 0, 1), faults("b", 0, 0), faults("a", 0, 1)}),
            (std::vector<std::string>{
                "a has 1 faulty programme inside its guide: duplicate 1; for example channel c1, "
                "the programme from 2021-05-01 10:00:00 to 2021-05-01 11:30:00 (duplicate)"}));
}

}  // namespace
}  // namespace epg::monitoring
