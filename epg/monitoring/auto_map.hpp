// `auto_map: unique` across passes: a listed channel that no source carries, with exactly one id
// like it (the near-miss rule) across all sources, is read from that id from the next pass on,
// for as long as that stays so. Only the transitions are worded, for a WARNING each.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "epg/monitoring/near_miss.hpp"

namespace epg::monitoring {

// A channel read from the one id like its own.
struct AutoMapping {
  std::string tvgid;
  std::string guide;
  std::vector<std::string> sources;  // that carried guide in the latest pass
};

class AutoMapState {
 public:
  // After a pass: considered are the listed tvgids the operator did not map, misses their near
  // misses against the pass's guide ids (near_misses of considered). Returns one line per
  // mapping that ends, then one per mapping that begins, each in tvgid order.
  std::vector<std::string> update(const std::vector<std::string>& considered,
                                  const std::vector<NearMiss>& misses);

  // The mappings in effect from the next pass on, by tvgid.
  const std::map<std::string, AutoMapping>& mappings() const { return mappings_; }

 private:
  std::map<std::string, AutoMapping> mappings_;
};

}  // namespace epg::monitoring
