// The channel phase of a guide pass: every listed channel gets its programmes from the unpacked
// guide and its guide is stored under its two keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "epg/core/directory.hpp"
#include "epg/core/host.hpp"
#include "epg/core/store.hpp"
#include "epg/guide/channel_map.hpp"
#include "epg/guide/programme_faults.hpp"

namespace epg::guide {

class ListedChannels;

// A channel record as the host sees it, with every lookup already made. Each field holds the
// value's string form, or the failure its lookup met (which the host renders, see
// Host::failure_text).
struct LookedUp {
  std::optional<std::string> value;
  std::exception_ptr error;  // set exactly when value is not
};

struct ChannelRecord {
  // The tvgid when it is a string; a failure when it is missing or is not a string.
  LookedUp tvgid;
  LookedUp uid;
  LookedUp id;
  // The identifier named in the channel's failure line, as the host shows it.
  std::string label;
};

// The keys the list names for a channel: "guide:<uid>", "guide:<id>", of the fields with a value.
std::vector<std::string> channel_keys(const ChannelRecord& channel);

// What the channel phase wrote under one key, once the store confirmed it.
struct KeyWritten {
  bool empty_guide = false;               // [] was stored
  std::optional<std::int64_t> guide_end;  // of a non-empty guide, as ChannelOutcome::guide_end
};

// What an empty guide may do under a key, as the key policy answers.
enum class EmptyGuide {
  kWrite,     // [] may replace what the key holds
  kKeep,      // the key keeps its guide
  kHasEmpty,  // the key already holds [] stored earlier in the pass: nothing to write
};

// Which keys an empty guide may be written under, and what the phase wrote. The phase asks
// before it stores [] under a key, and tells of every key the store confirmed; a guide with
// programmes is always written.
class KeyPolicy {
 public:
  virtual ~KeyPolicy() = default;
  // Whether [] may replace what key holds now.
  virtual bool may_write_empty(const std::string& key) const = 0;
  // What [] may do under each of keys, in order. This default answers kWrite or kKeep from
  // may_write_empty.
  virtual std::vector<EmptyGuide> empty_guides(const std::vector<const std::string*>& keys) const;
  // As empty_guides, for the keys of `listed` numbered `slots` (ListedChannels::key), in order:
  // asked once per phase for all the keys of the channels a guide has no programmes for. A
  // policy may keep its answers by number across the phases that read one list; this default
  // asks empty_guides.
  virtual std::vector<EmptyGuide> empty_guides(const std::shared_ptr<const ListedChannels>& listed,
                                               const std::vector<std::uint32_t>& slots) const;
  // key now holds the guide described by what.
  virtual void written(const std::string& key, const KeyWritten& what) = 0;

 protected:
  KeyPolicy() = default;
  KeyPolicy(const KeyPolicy&) = default;
  KeyPolicy& operator=(const KeyPolicy&) = default;
};

// Takes each channel's programmes in place of the phase storing them: a guide made of several
// sources is written once every source is read.
class ProgrammeSink {
 public:
  virtual ~ProgrammeSink() = default;
  // The programmes of tvgid, read without error (perhaps none), once per tvgid: after its last
  // channel's records, so they may be moved from.
  virtual void take(const std::string& tvgid, ChannelProgrammes& programmes) = 0;

 protected:
  ProgrammeSink() = default;
  ProgrammeSink(const ProgrammeSink&) = default;
  ProgrammeSink& operator=(const ProgrammeSink&) = default;
};

// What the channel phase did, for the service's pass report. Channels without a tvgid are not
// counted.
struct ChannelPhaseCounts {
  std::size_t stored = 0;  // channels whose guide with programmes was stored
  std::size_t empty = 0;   // channels without programmes in this guide (stored as [] or kept)
  std::size_t failed = 0;
  std::vector<std::string> failed_labels;  // as in "fail getting EPG for: <label>"
  std::size_t programmes = 0;              // programmes of the stored guides
  // What is wrong inside the stored guides, as read (before any mending), what mending did, and
  // the first stored channel with a fault.
  FaultCounts programme_faults;
  FaultCounts programme_fixes;
  std::optional<FaultExample> fault_example;
};

// What became of one channel record in the channel phase.
struct ChannelOutcome {
  enum class Result {
    kNoGuide,  // its tvgid is "": nothing read, nothing stored
    kStored,   // a guide with programmes was stored
    kEmpty,    // no programmes: every key holds [] stored in this phase or earlier in the pass
    kKept,     // no programmes, and the key policy kept [] from at least one key, whose guide
               // stays (written names the keys that did get [])
    kFailed,   // its failure lines were printed
  };
  Result result = Result::kNoGuide;
  std::optional<std::string> tvgid;  // when it is a string
  // "guide:<uid>" and "guide:<id>", in that order, of the fields that have a value, whatever the
  // result: the keys the channel list names for this channel.
  std::vector<std::string> keys;
  // The keys the store confirmed, in the order written (also of a failed channel whose first key
  // was stored).
  std::vector<std::string> written;
  std::size_t programmes = 0;  // of the stored guide
  // Seconds since the epoch (UTC) at which the stored guide ends: the latest stop of its
  // programmes, or the start where the stop is blank. None without programmes or times.
  std::optional<std::int64_t> guide_end;
};

struct ChannelPhaseOptions {
  // The open work directory: every guide file is opened relative to it, and named in messages
  // by its path.
  DirectoryRef work_dir{-1, ""};
  long long expiry_seconds = 4000;
  ChannelPhaseCounts* counts = nullptr;  // added to when set
  // What decides whether [] may be written, and learns what was; null outside a service pass:
  // every key is written, channel by channel.
  KeyPolicy* key_policy = nullptr;
  // Replaced, when set, by one outcome per channel record, in the order of the list; complete
  // once the phase returns (after an exception, channels not yet settled read kNoGuide).
  std::vector<ChannelOutcome>* outcomes = nullptr;
  // Replaced, when set, by the outcomes of the channels whose guide with programmes was stored
  // (kStored), in the order of the list.
  std::vector<ChannelOutcome>* stored = nullptr;
  // The records prepared (ListedChannels of these very records) by a caller that keeps them
  // for the phases of several guides; none: the phase prepares its own.
  std::shared_ptr<const ListedChannels> listed;
  // Given, when set, the channel attribute of every programme the phase's parses reached (see
  // read_programmes), across every file it read.
  std::unordered_set<std::string>* channel_ids = nullptr;
  // When set, a mapped channel is read from its guide id (that id's file, its programmes moved
  // by the shift); its keys, failure lines and outcome stay its own.
  const ChannelMap* channel_map = nullptr;
  // How many channels' writes, and how many bytes of their values, may await their replies
  // while the next channels are worked on (at least one channel always may).
  std::size_t store_window_channels = 32;
  std::size_t store_window_bytes = std::size_t{8} << 20;
  // Whether each channel's programmes are mended (mend_programmes) before they are stored; their
  // faults are counted either way.
  bool mend_programmes = false;
  // When set, each channel's programmes go here and nothing is stored: its outcome and counts
  // are those of a stored guide with no key written, and its failures are printed as ever.
  ProgrammeSink* programmes_to = nullptr;
};

// Runs the channel phase. Per-channel failures are printed (Host::failure_text of the failure,
// then "fail getting EPG for: <label>") and cost only that channel; HostAbort passes through.
// A channel's writes go out after its records; their replies are read while the next channels
// are worked on (Store::send_each), yet the failure lines come in channel order and all of them
// before this returns, also when another exception ends the phase early. After HostAbort the
// writes still unanswered are given up (Store::discard_unread), unprinted.
// With a key policy, the channels the guide has no programmes for and that share no key with a
// channel that writes are settled together, ahead of the others: the policy is asked once for
// all their keys and [] goes once under each key it may replace. Those whose writes failed are
// then worked on with the others, in list order, and print their failure there. Under a key
// policy (and without a sink) a phase works in proportion to what its guide carries: only the
// channels it carries, those with a file of their own and the mapped, failing and irregular ones
// are worked on one by one; the others take a few steps over arrays each (see ListedChannels).
void run_channel_phase(const std::vector<ChannelRecord>& channels, Store& store, Host& host,
                       const ChannelPhaseOptions& options);

}  // namespace epg::guide
