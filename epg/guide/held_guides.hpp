// The ledger of held guides: for every key the service stored a guide with programmes in, when
// it stored it, the source it came from and where that guide ends. A guide that is still current
// is never replaced by an empty one, and outlives a source that fails: at the end of a pass the
// ledger names the current keys that nothing rewrote, for their expiry to be renewed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "epg/core/directory.hpp"
#include "epg/core/state_file.hpp"
#include "epg/guide/channel_phase.hpp"
#include "epg/guide/listed_channels.hpp"

namespace epg::guide {

// How long after it was stored a guide may be held at most (seconds).
inline constexpr std::int64_t kHoldLimitSeconds = std::int64_t{24} * 60 * 60;

// What the ledger knows of one key.
struct HeldGuide {
  std::int64_t stored_at = 0;        // wall-clock UTC seconds since the epoch
  std::string source;                // the URL as shown (password masked)
  std::optional<std::int64_t> ends;  // UTC seconds; none when no programme gave a time
};

// Whether guide is current at now: it ends after now, and was stored less than
// kHoldLimitSeconds before now. A time of storing later than now (the clock stepped back) counts
// as long ago as it is ahead, so the limit holds both ways. A guide without an end is not
// current.
bool is_current(const HeldGuide& guide, std::int64_t now);
// The instants around now at which is_current(guide, t) answers as it does at now: [first, second).
std::pair<std::int64_t, std::int64_t> currency_span(const HeldGuide& guide, std::int64_t now);

// The current guides of one source that no source rewrote in a pass: their keys' expiry is to be
// renewed.
struct HeldSource {
  std::string source;
  std::vector<std::string> keys;  // sorted
  std::size_t channels = 0;       // of the channel list, those with a key among keys
  std::int64_t oldest_stored = 0;
};

// What reading the ledger's file did: of kRead, its valid entries are the ledger's; of
// kMissing, there is nothing to hold.
using LedgerRead = StateRead;

// The ledger, and the key policy the channel phase consults with it. The service calls
// begin_pass at the start of a pass, begin_source before each source's channel phase (which
// gets the ledger as ChannelPhaseOptions::key_policy) and end_pass once every source is done.
class HeldGuides : public KeyPolicy {
 public:
  // The ledger's file in the service's state directory, a directory of its own that no
  // download or unpacking writes in.
  static constexpr std::string_view kFileName = "held-guides.txt";
  // A file larger than this is not read.
  static constexpr std::size_t kMaxFileBytes = std::size_t{32} << 20;
  // Neither a key nor a source longer than this (as written in the file) is kept.
  static constexpr std::size_t kMaxFieldBytes = 8192;

  // Why the ledger cannot keep guide under key, if it cannot: a key that is not "guide:...", a
  // key or source over kMaxFieldBytes as written, a time outside the file's range. The one rule
  // of both what is entered and what is read back, so that every file written reads back whole.
  static std::optional<std::string> refusal(const std::string& key, const HeldGuide& guide);

  // A new pass: nothing is written in it yet.
  void begin_pass(std::int64_t now);
  // From now on written() records guides of source stored at now, and current means current at
  // now.
  void begin_source(std::string source, std::int64_t now);

  // [] may replace what key holds unless that is a guide with programmes written earlier in
  // this pass, or a guide the ledger holds as current, whichever source wrote it.
  bool may_write_empty(const std::string& key) const override;
  // As may_write_empty, and kHasEmpty for a key given [] earlier in this pass and nothing since.
  std::vector<EmptyGuide> empty_guides(const std::vector<const std::string*>& keys) const override;
  // The same, from answers kept by number for every key of `listed`: made when first asked for
  // that list in a pass, updated by written and forget, and made again once the clock reaches
  // an instant at which a held guide stops (or starts) being current.
  std::vector<EmptyGuide> empty_guides(const std::shared_ptr<const ListedChannels>& listed,
                                       const std::vector<std::uint32_t>& slots) const override;
  // A guide with programmes is entered for key, stored now (replacing what was there); an empty
  // one ends what the ledger knew of key. One the ledger refuses (refusal) is not entered, and
  // what it knew of key ends too.
  void written(const std::string& key, const KeyWritten& what) override;
  // The WARNING record for the keys written in this pass that the ledger refused, if any: "not
  // holding 2 guides: guide:... (4006 bytes): field too long".
  std::optional<std::string> refused_warning() const;

  // The keys written in this pass so far, [] included.
  const std::unordered_set<std::string>& rewritten() const noexcept { return rewritten_; }

  // The end of a pass: listed_channels holds the keys of every channel of the latest channel
  // list (ChannelOutcome::keys), rewritten the keys that some source wrote in this pass. Forgets
  // every key that is not current at now or that no listed channel has; answers the current
  // keys that were not rewritten, grouped by source (sorted by source).
  std::vector<HeldSource> end_pass(const std::vector<std::vector<std::string>>& listed_channels,
                                   const std::unordered_set<std::string>& rewritten,
                                   std::int64_t now);

  const std::unordered_map<std::string, HeldGuide>& guides() const noexcept { return guides_; }
  // Forgets what the ledger knew of key (a key the store no longer has).
  void forget(const std::string& key) {
    guides_.erase(key);
    renumber(key);
  }

  // The ledger as its file holds it.
  std::string to_text() const;
  // What text says, as the ledger's file. A text that is no ledger (another first line, nothing)
  // changes nothing and returns kIgnored with why ("line 1: ..."). Otherwise its valid entries
  // replace the ledger's: a damaged line (one refusal would refuse, a repeated key, a line cut
  // short) costs that line alone, and reason says what was not taken ("line N: ...").
  LedgerRead from_text(std::string_view text);

  // Reads kFileName in dir once, at start, as read_state_file takes a file (no symlink, a
  // regular file of this user, at most kMaxFileBytes), then as from_text; reasons name the
  // file. Only an allocation failure throws.
  LedgerRead read_file(const DirectoryRef& dir);
  // Writes kFileName in dir as write_state_file does (fsync'ed, then renamed over it). Throws
  // OsError; the previous file then stays as it was.
  void write_file(const DirectoryRef& dir) const;

 private:
  // What [] may do under key now; held is what the ledger holds for it, if anything.
  EmptyGuide answer(const std::string& key) const;
  EmptyGuide answer(const std::string& key, const HeldGuide* held) const;
  // written without the numbered answers.
  void entered(const std::string& key, const KeyWritten& what);
  // The answers by number for every key of listed, as of now_.
  void number_answers(const std::shared_ptr<const ListedChannels>& listed) const;
  // key's numbered answer, if it has one, after a change to what the ledger knows of it.
  void renumber(const std::string& key);

  // The answers of every key of one list, by number, and the instants of now_ for which they
  // hold: [from, until).
  struct NumberedAnswers {
    std::shared_ptr<const ListedChannels> listed;
    std::vector<EmptyGuide> by_slot;
    std::int64_t from = 0;
    std::int64_t until = 0;
  };

  std::unordered_map<std::string, HeldGuide> guides_;
  std::int64_t now_ = 0;
  std::string source_;
  std::unordered_set<std::string> rewritten_;
  std::unordered_set<std::string> stored_this_pass_;  // keys given a guide with programmes
  // The keys of this pass the ledger refused, with why of the first.
  std::size_t refused_ = 0;
  std::string first_refused_;
  mutable NumberedAnswers numbered_;
};

// The WARNING record for one source's held guides: "holding 412 guides of <url> stored 2 h ago:
// <why>", the age of the oldest in whole hours, or minutes under an hour.
std::string holding_warning(const HeldSource& held, std::int64_t now, std::string_view why);

}  // namespace epg::guide
