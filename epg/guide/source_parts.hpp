// What each source last gave each listed channel, kept across passes so that a guide made of
// several sources keeps a source's part while that source fails. Kept compact: the JSON deflated
// (programme records repeat their member names, so it shrinks several times over), the times
// and object ends as plain numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
  // after now and was stored less than kHoldLimitSeconds ago), unpacked into `into`; false,
  // and `into` untouched, when there is none.
  bool current(const std::string& source, const std::string& tvgid, std::int64_t now,
               ChannelPart& into) const;
  // Forgets the parts that are not current at now, of a tvgid not in listed, or of a source
  // not in sources.
  void prune(const std::vector<std::string>& sources, const std::unordered_set<std::string>& listed,
             std::int64_t now);
  // How many parts are held, and the bytes of their JSON as held (deflated).
  std::size_t parts() const noexcept;
  std::size_t bytes() const noexcept;

 private:
  struct Held {
    std::string packed;  // the JSON, deflated
    std::size_t json_size = 0;
    std::vector<std::uint32_t> object_ends;
    std::vector<std::int64_t> times;  // start and stop of each programme; kNoTime for none
    std::optional<std::int64_t> guide_end;
    std::int64_t stored_at = 0;
  };
  static constexpr std::int64_t kNoTime = INT64_MIN;
  static bool is_current(const Held& held, std::int64_t now);
  // By source, then by tvgid.
  std::unordered_map<std::string, std::unordered_map<std::string, Held>> parts_;
};

}  // namespace epg::guide
