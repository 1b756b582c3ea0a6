/*
 * Ranks a pass's sources by a duplicate-free list of configured URLs, returning indices into the
 * caller's vector.
 */
#include "epg/service/source_order.hpp"

#include <algorithm>

namespace epg {

void SourceOrder::configured(const std::string& url) {
  if (std::find(configured_.begin(), configured_.end(), url) == configured_.end()) {
    configured_.push_back(url);
  }
}

std::vector<std::size_t> SourceOrder::visit(
    const std::vector<std::optional<std::string>>& present) const {
  std::vector<std::size_t> order;
  std::vector<bool> taken(present.size(), false);
  for (const std::string& url : configured_) {
    for (std::size_t i = 0; i < present.size(); ++i) {
      // An entry without a string equals no URL and waits for the last loop: with a, b configured,
      // present b, none, a gives 2, 0, 1.
      if (taken[i] || present[i] != url) continue;
      order.push_back(i);
      taken[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (!taken[i]) order.push_back(i);
  }
  return order;
}

SourceOrder& configured_source_order() {
  static SourceOrder order;
  return order;
}

}  // namespace epg
