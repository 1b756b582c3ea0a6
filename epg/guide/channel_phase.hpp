// The channel phase of a guide pass: every listed channel gets its programmes from the unpacked
// guide and its guide is stored under its two keys.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "epg/core/directory.hpp"
#include "epg/core/host.hpp"
#include "epg/core/store.hpp"

namespace epg::guide {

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

// What one pass of the service has written so far: the keys that hold a non-empty guide. A
// channel with no programmes in a later source of that pass leaves such a key alone.
class PassKeys {
 public:
  // Whether a guide may be written under key: an empty one must not replace a non-empty guide
  // stored earlier in the pass; a non-empty one always may.
  bool should_write(const std::string& key, bool empty_guide) const {
    return !empty_guide || non_empty_.count(key) == 0;
  }
  // Records that key now holds a guide; only a non-empty one is protected from then on.
  void remember(const std::string& key, bool empty_guide) {
    if (!empty_guide) non_empty_.insert(key);
  }

 private:
  std::unordered_set<std::string> non_empty_;
};

// What the channel phase did, for the service's pass report. Channels without a tvgid are not
// counted.
struct ChannelPhaseCounts {
  std::size_t stored = 0;  // channels whose guide with programmes was stored
  std::size_t empty = 0;   // channels without programmes in this guide (stored as [] or kept)
  std::size_t failed = 0;
  std::vector<std::string> failed_labels;  // as in "fail getting EPG for: <label>"
  std::size_t programmes = 0;              // programmes of the stored guides
};

struct ChannelPhaseOptions {
  // The open work directory: every guide file is opened relative to it, and named in messages
  // by its path.
  DirectoryRef work_dir{-1, ""};
  long long expiry_seconds = 4000;
  PassKeys* pass_keys = nullptr;         // null outside a service pass: every key is written
  ChannelPhaseCounts* counts = nullptr;  // added to when set
  // How many channels' writes, and how many bytes of their values, may await their replies
  // while the next channels are worked on (at least one channel always may).
  std::size_t store_window_channels = 32;
  std::size_t store_window_bytes = std::size_t{8} << 20;
};

// Runs the channel phase. Per-channel failures are printed (Host::failure_text of the failure,
// then "fail getting EPG for: <label>") and cost only that channel; HostAbort passes through.
// A channel's writes go out after its records; their replies are read while the next channels
// are worked on (Store::send_each), yet the failure lines come in channel order and all of them
// before this returns, also when another exception ends the phase early. After HostAbort the
// writes still unanswered are given up (Store::discard_unread), unprinted.
void run_channel_phase(const std::vector<ChannelRecord>& channels, Store& store, Host& host,
                       const ChannelPhaseOptions& options);

}  // namespace epg::guide
