// Faulty programmes inside a source's guides, judged across passes. The tracker reports changes
// only: one warning when a source's count of faulty programmes goes from none to some or changes
// by more than half of the count last told, and one when it is back to none; none while it stays
// about the same.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace epg::monitoring {

// One kind of fault and how many programmes had it.
struct FaultTally {
  std::string kind;
  std::size_t count = 0;
};

// What one source's successful attempt of a pass found inside the guides it stored.
struct SourceFaults {
  std::string source;  // the URL as shown (a password masked): the key and the name in messages
  std::vector<FaultTally> faults;  // every kind, zeros included
  // One faulty programme to look up, when there is one.
  std::string example_channel;
  std::string example_kind;
  std::string example_start;
  std::string example_stop;
};

class ProgrammeFaultsHealth {
 public:
  // Takes one source's faults of a pass and returns the warning text of what changed, if
  // anything did. A source never fed before counts as having had none.
  std::optional<std::string> update(const SourceFaults& pass);

 private:
  std::map<std::string, std::size_t> totals_;  // by source: the faults of its last update
};

}  // namespace epg::monitoring
