/*
 * Gathers the programmes each source gives per channel and writes one merged guide per channel to
 * the store. begin_pass comes first, then begin_source ahead of that source's take calls, because
 * take files programmes under the source and time last set. write merges the parts that are
 * current, and count turns the merge results into figures. Parts and merge results outlive
 * begin_pass, so a pass can still draw on parts taken earlier.
 */
#include "epg/service/fill_gaps.hpp"

#include <deque>
#include <exception>
#include <utility>

#include "epg/core/errors.hpp"
#include "epg/core/settings.hpp"
#include "epg/guide/guide_merge.hpp"

namespace epg {
namespace {

// Bounds the unread replies: with 32 writes pending, the oldest is settled before the next is
// sent.
constexpr std::size_t kWritesInFlight = 32;

// A channel's write sent, its reply awaited.
struct Pending {
  std::vector<std::string> keys;
  guide::KeyWritten what;
  std::string source;  // the winner's, for the ledger
  // Points into the records passed to write, which outlive the queue.
  const std::string* label = nullptr;
};

// Reads the reply to the oldest write: the ledger learns the keys stored, a failure prints.
void settle(std::deque<Pending>& pending, Store& store, Host& host, guide::HeldGuides& held,
            std::int64_t now) {
  const Pending done = std::move(pending.front());
  pending.pop_front();
  // A reply is matched to its write by order alone, so exactly one is read for each entry taken
  // off the front.
  std::optional<KeysStored> stored = store.next_stored(/*wait=*/true);
  if (!stored) {
    stored.emplace();
    stored->failure = std::make_exception_ptr(StoreError("no outcome for a write sent"));
  }
  // Set anew for each reply, since neighbouring writes can have different winners; a write of an
  // empty guide carries an empty source.
  held.begin_source(done.source, now);
  for (std::size_t i = 0; i < done.keys.size() && i < stored->stored.size(); ++i) {
    if (stored->stored[i]) held.written(done.keys[i], done.what);
  }
  if (stored->failure) {
    host.print_line(host.failure_text(stored->failure));
    host.print_line("fail getting EPG for: " + *done.label);
  }
}

}  // namespace

void FillGaps::begin_pass() {
  read_.clear();
  changed_.clear();
  written_ = false;
}

void FillGaps::begin_source(std::string source, std::int64_t now) {
  source_ = std::move(source);
  now_ = now;
}

void FillGaps::take(const std::string& tvgid, guide::ChannelProgrammes& programmes) {
  read_.insert(tvgid);
  // Marked even when no programmes were found: having been read is what lets write consider the
  // channel, if only for an empty guide.
  changed_.insert(tvgid);
  // No programmes leave the source's earlier part as it is, for as long as it is current.
  if (programmes.found == 0) return;
  parts_.put(source_, tvgid, guide::channel_part(std::move(programmes)), now_);
}

void FillGaps::write(const std::vector<guide::ChannelRecord>& records,
                     const std::vector<std::string>& sources, bool all, Store& store, Host& host,
                     guide::HeldGuides& held, std::int64_t now) {
  if (all) {
    std::unordered_set<std::string> listed;
    for (const guide::ChannelRecord& record : records) {
      if (record.tvgid.value) listed.insert(*record.tvgid.value);
    }
    parts_.prune(sources, listed, now);
    // A write of all starts the results afresh, dropping channels no longer listed; a partial
    // write replaces only the entries it merges, so the figures still cover the rest.
    merged_.clear();
  }
  std::deque<Pending> pending;
  try {
    std::vector<const guide::ChannelPart*> given(sources.size());
    // One slot per source, reused for each channel. given points into it, so it must not be
    // resized inside the loop.
    std::vector<guide::ChannelPart> unpacked(sources.size());
    for (const guide::ChannelRecord& record : records) {
      if (!record.tvgid.value || record.tvgid.value->empty()) continue;
      const std::string& tvgid = *record.tvgid.value;
      if (read_.count(tvgid) == 0 || (!all && changed_.count(tvgid) == 0)) continue;
      for (std::size_t s = 0; s < sources.size(); ++s) {
        given[s] = parts_.current(sources[s], tvgid, now, unpacked[s]) ? &unpacked[s] : nullptr;
      }
      guide::MergedGuide merged = guide::merge_guides(given);
      Pending write;
      write.label = &record.label;
      write.what.empty_guide = !merged.winner;
      if (merged.winner) {
        write.what.guide_end = merged.guide_end;
        write.source = sources[*merged.winner];
        write.keys = guide::channel_keys(record);
      } else {
        for (std::string& key : guide::channel_keys(record)) {
          if (held.may_write_empty(key)) write.keys.push_back(std::move(key));
        }
      }
      // Kept before the test for keys, so a channel with nothing to write still counts in the
      // figures.
      merged_[tvgid] = Merged{std::move(merged.filled_seconds), merged.covered_seconds};
      if (write.keys.empty()) continue;
      if (pending.size() >= kWritesInFlight) settle(pending, store, host, held, now);
      store.send_each(write.keys, merged.json, settings::kGuideExpirySeconds);
      pending.push_back(std::move(write));
    }
    while (!pending.empty()) settle(pending, store, host, held, now);
  } catch (const HostAbort&) {
    // Replies still due would otherwise be taken for those of later writes. changed_ is not
    // cleared on this path, so the channels remain due.
    store.discard_unread();
    throw;
  }
  changed_.clear();
  written_ = true;
  count(records, sources.size());
}

void FillGaps::count(const std::vector<guide::ChannelRecord>& records, std::size_t sources) {
  figures_ = FillFigures{};
  figures_.filled_seconds.assign(sources, 0);
  for (const guide::ChannelRecord& record : records) {
    if (!record.tvgid.value) continue;
    const auto found = merged_.find(*record.tvgid.value);
    if (found == merged_.end()) continue;
    const Merged& merged = found->second;
    bool filled = false;
    for (std::size_t s = 0; s < sources && s < merged.filled_seconds.size(); ++s) {
      figures_.filled_seconds[s] += merged.filled_seconds[s];
      // With filled seconds of 0, 600 and 300 the channel counts once as filled, while the second
      // and third sources gain 600 and 300.
      filled = filled || merged.filled_seconds[s] > 0;
    }
    figures_.guide_seconds += merged.guide_seconds;
    if (filled) ++figures_.channels_filled;
  }
}

}  // namespace epg
