// The order a pass visits its sources in. The host holds them in a set, whose order changes from
// one start to the next with string hashing; passes and --check follow the configuration's order
// instead: the sources of epg.yml in the file's order (the first occurrence of each, excluded
// ones dropped), then any others the host added, in the order it gives them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace epg {

class SourceOrder {
 public:
  // A new configuration is read: its sources come next, in order.
  void clear() { configured_.clear(); }
  void configured(const std::string& url);

  // The indices of `present` (the host's sources as it iterates them; none for one that is not
  // a string) in the order a pass visits them.
  std::vector<std::size_t> visit(const std::vector<std::optional<std::string>>& present) const;

 private:
  std::vector<std::string> configured_;
};

// The process's order, as the configuration read last left it.
SourceOrder& configured_source_order();

}  // namespace epg
