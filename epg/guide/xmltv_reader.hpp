// Picks the programmes of a set of channels out of one XMLTV file in a single streaming parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "epg/core/directory.hpp"

namespace epg::guide {

// What one channel gets from one file, reproducing the per-channel reading of the document:
// the matching programmes (direct `programme` children of the root whose `channel` attribute
// equals the channel's tvgid exactly), in document order, until the first failure.
struct ChannelProgrammes {
  // The programme records as a JSON array ("[...]"); meaningful only without error.
  std::string json = "[";
  // How many matching programmes were reached ("programme found" records), including the one
  // that failed, if one did.
  std::size_t found = 0;
  // Set when the channel fails: a matching programme that cannot be converted, or a programme
  // without a channel attribute reached before the channel failed otherwise.
  std::optional<std::string> error;
  // Where the guide ends, in seconds since the epoch (UTC): the latest stop of the matching
  // programmes, or their start where the stop is blank or missing. None while no programme
  // gave a time; meaningful only without error.
  std::optional<std::int64_t> guide_end;
  // Per programme record in json, in document order: its start and stop in seconds since the
  // epoch (UTC), none where the attribute is blank or missing. Meaningful only without error.
  struct Times {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> stop;
  };
  std::vector<Times> times;
  // Where each programme's object ends in json (one past its '}'); the next one begins two
  // characters later (after ", "), the first at 1. Meaningful only without error.
  std::vector<std::size_t> object_ends;
};

// A channel read from the programmes of guide_id with their start and stop moved by
// shift_minutes (UTC arithmetic); its result is found as those of guide_id are, shifted.
struct ShiftedRequest {
  std::string guide_id;
  int shift_minutes = 0;
};

// Ids a parse wants besides the tvgids it is given, prepared once for many parses: a programme of
// one of them makes an entry for it as entries_when_reached does.
class WantedIds {
 public:
  virtual ~WantedIds() = default;
  virtual bool wants(std::string_view id) const = 0;
  // How many ids it wants (for the room a parse makes ahead).
  virtual std::size_t size() const = 0;

 protected:
  WantedIds() = default;
  WantedIds(const WantedIds&) = default;
  WantedIds& operator=(const WantedIds&) = default;
};

struct FileProgrammes {
  // Set when the file cannot be read (an OsError with the errno and the path) or is refused or is
  // not a well-formed XML document (a GuideError): then every channel that uses it fails with
  // this failure and no programme counts as found.
  std::exception_ptr error;
  std::unordered_map<std::string, ChannelProgrammes> channels;
  // One per shifted request, in the order asked. A shifted time outside the years 1 to 9999
  // fails that request alone.
  std::vector<ChannelProgrammes> shifted;
  // What a wanted tvgid reads when channels has no entry for it (see read_programmes_at's
  // entries_when_reached): no programme, or the failure every such channel met.
  ChannelProgrammes unreached;
};

// Parses path once and collects the programmes of every tvgid given, and of every shifted
// request (several may name one guide id, which may also be among the tvgids). check_interrupt is
// called between chunks of input and may throw to abandon the parse. With channel_ids set, the
// `channel` attribute of every programme the parse reached is added to it, whichever channel
// it names and whatever became of that channel or of the rest of the file; after a programme
// without a channel attribute no more programmes are read, so none is added.
FileProgrammes read_programmes(const std::string& path, const std::vector<std::string>& tvgids,
                               const std::function<void()>& check_interrupt,
                               std::unordered_set<std::string>* channel_ids = nullptr,
                               const std::vector<ShiftedRequest>& shifted = {});

// Like read_programmes, for the file `name` (relative) of dir; dir.shown(name) names it in
// messages. The file is opened with O_NONBLOCK and without following any symlink on the way (nor
// leaving dir), and read only when fstat says it is a regular file of this user; anything
// else fails the file with a message that says what it is.
// With entries_when_reached, channels holds an entry only for the tvgids a programme named (and
// the guide ids of the shifted requests): every other tvgid reads `unreached`, so that a file
// that carries few of many wanted tvgids costs what it carries. The ids of also_wanted, when
// set, are wanted as well, in the same way.
FileProgrammes read_programmes_at(const DirectoryRef& dir, const std::string& name,
                                  const std::vector<std::string>& tvgids,
                                  const std::function<void()>& check_interrupt,
                                  std::unordered_set<std::string>* channel_ids = nullptr,
                                  const std::vector<ShiftedRequest>& shifted = {},
                                  bool entries_when_reached = false,
                                  const WantedIds* also_wanted = nullptr);

}  // namespace epg::guide
