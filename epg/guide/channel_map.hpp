// Where a listed channel's guide is read from when it is not its own tvgid: the operator's
// entries, and the automatic ones for channels the operator did not map.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace epg::guide {

// A listed channel's guide comes from the programmes of `guide`, moved by shift_minutes.
struct MappedGuide {
  std::string guide;
  int shift_minutes = 0;

  bool operator==(const MappedGuide&) const = default;
};

using MappedGuides = std::map<std::string, MappedGuide>;  // by listed tvgid

// The map one channel phase reads by. An operator's entry always wins over an automatic one.
class ChannelMap {
 public:
  ChannelMap() = default;
  explicit ChannelMap(MappedGuides entries) : entries_(std::move(entries)) {}

  // Replaces the automatic entries; those of a tvgid the operator mapped are left out.
  void set_automatic(const MappedGuides& automatic);

  // Where tvgid's guide is read from; null when from its own id.
  const MappedGuide* find(const std::string& tvgid) const;

  bool empty() const { return entries_.empty() && automatic_.empty(); }
  const MappedGuides& entries() const { return entries_; }
  const MappedGuides& automatic() const { return automatic_; }
  bool is_explicit(const std::string& tvgid) const { return entries_.count(tvgid) != 0; }

  // The operator's entries whose tvgid none of listed names, in tvgid order.
  std::vector<std::string> unused(const std::vector<std::string>& listed) const;

 private:
  MappedGuides entries_;
  MappedGuides automatic_;
};

}  // namespace epg::guide
