// What each source last gave each listed channel, kept across passes so that a guide made of
// several sources keeps a source's part while that source fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "epg/guide/guide_merge.hpp"

namespace epg::guide {

class SourceParts {
 public:
  // Source `source` (as shown) read programmes for tvgid at now: they replace its part.
  void put(const std::string& source, const std::string& tvgid, ChannelPart part, std::int64_t now);
  // The part source holds for tvgid while it is current at now (as a held guide is: it ends
  // after now and was stored less than kHoldLimitSeconds ago), else null.
  const ChannelPart* current(const std::string& source, const std::string& tvgid,
                             std::int64_t now) const;
  // Forgets the parts that are not current at now, of a tvgid not in listed, or of a source
  // not in sources.
  void prune(const std::vector<std::string>& sources, const std::unordered_set<std::string>& listed,
             std::int64_t now);
  // How many parts are held, and the bytes of their JSON.
  std::size_t parts() const noexcept;
  std::size_t bytes() const noexcept;

 private:
  struct Held {
    ChannelPart part;
    std::int64_t stored_at = 0;
  };
  static bool is_current(const Held& held, std::int64_t now);
  // By source, then by tvgid.
  std::unordered_map<std::string, std::unordered_map<std::string, Held>> parts_;
};

}  // namespace epg::guide
