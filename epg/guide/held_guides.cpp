/*
 * Keeps a ledger of which guide with programmes each store key holds, and from it answers whether
 * [] may replace that guide. In a pass, begin_pass clears the records of the pass before,
 * begin_source names the source and time that later entries carry, written feeds the maps the
 * answers come from, and end_pass drops stale entries and reports what is still held from earlier.
 * Answers for a numbered channel list are cached together with the span of time they hold for, so
 * the maps and that cache have to change together. The ledger passes between runs as sorted text.
 */
#include "epg/guide/held_guides.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "epg/core/state_file.hpp"

namespace epg::guide {
namespace {

// The file: this first line, one line per key "<stored> <ends or -> <key> <source>" with key and
// source percent-encoded, then "end <number of entries>" (a file cut short lacks it).
constexpr std::string_view kHeader = "epg held guides 1";
constexpr std::string_view kKeyPrefix = "guide:";
// How much of a refused key the WARNING shows.
constexpr std::size_t kShownKeyBytes = 80;

// One entry line, or why it is not one.
std::optional<std::string> parse_entry(std::string_view line, std::string& key, HeldGuide& guide) {
  // Fills key and guide as it goes, so on a returned reason both may be half set and the caller
  // has to drop them.
  std::string_view fields[4];
  if (!state_text::split_fields(line, fields, 4)) return "not four fields";
  const std::optional<std::int64_t> stored = state_text::read_number(fields[0]);
  if (!stored) return "bad time of storing";
  guide.stored_at = *stored;
  if (fields[1] == "-") {
    guide.ends.reset();
  } else if (const std::optional<std::int64_t> ends = state_text::read_number(fields[1])) {
    guide.ends = *ends;
  } else {
    return "bad end of guide";
  }
  std::optional<std::string> decoded_key = state_text::read_field(fields[2]);
  if (!decoded_key) return "bad key";
  std::optional<std::string> source = state_text::read_field(fields[3]);
  if (!source) return "bad source";
  key = std::move(*decoded_key);
  guide.source = std::move(*source);
  // The check entered makes too, so a line read back meets the same limits as a guide noted during
  // a pass.
  return HeldGuides::refusal(key, guide);
}

// The age of a time of storing, as the WARNING says it.
std::string age_text(std::int64_t seconds) {
  // Rounds down, and a time of storing that lies in the future reads as 0 min: 3599 s gives "59
  // min", 7199 s gives "1 h".
  if (seconds < 3600) return std::to_string(std::max<std::int64_t>(seconds, 0) / 60) + " min";
  return std::to_string(seconds / 3600) + " h";
}

}  // namespace

// A guide without a known end is never current. The age is bounded both ways, so a time of storing
// ahead of now, as after the clock was set back, still counts while it is less than
// kHoldLimitSeconds ahead.
bool is_current(const HeldGuide& guide, std::int64_t now) {
  if (!guide.ends || *guide.ends <= now) return false;
  const std::int64_t age = now - guide.stored_at;
  return age < kHoldLimitSeconds && -age < kHoldLimitSeconds;
}

// The half-open span around now in which is_current keeps giving the answer it gives at now; the
// two have to change together. With a limit of 100, stored_at 1000 and ends 1050, the guide is
// current in [901, 1050): now = 1000 returns that span, now = 1050 returns {1050, kLatest}.
std::pair<std::int64_t, std::int64_t> currency_span(const HeldGuide& guide, std::int64_t now) {
  constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  if (!guide.ends) return {kEarliest, kLatest};
  // Current from `from` (inclusive) to `until` (exclusive), if at all.
  const std::int64_t from = guide.stored_at - kHoldLimitSeconds + 1;
  const std::int64_t until = std::min(*guide.ends, guide.stored_at + kHoldLimitSeconds);
  // The guide ended before it could ever be current (ends 900 in the example above), so the answer
  // is the same at every time.
  if (until <= from) return {kEarliest, kLatest};
  if (now < from) return {kEarliest, from};
  if (now < until) return {from, until};
  return {until, kLatest};
}

std::optional<std::string> HeldGuides::refusal(const std::string& key, const HeldGuide& guide) {
  if (!key.starts_with(kKeyPrefix)) return "bad key";
  if (state_text::field_length(key) > kMaxFieldBytes ||
      state_text::field_length(guide.source) > kMaxFieldBytes) {
    return "field too long";
  }
  // Both ends are inclusive; the lower bound rules out times before the epoch.
  const auto in_range = [](std::int64_t t) { return t >= 0 && t <= state_text::kLatestTime; };
  if (!in_range(guide.stored_at)) return "bad time of storing";
  if (guide.ends && !in_range(*guide.ends)) return "bad end of guide";
  return std::nullopt;
}

// guides_ stays, since it carries what earlier passes stored. The two key sets have to be emptied
// here, or keys written in the last pass would answer as if written in this one.
void HeldGuides::begin_pass(std::int64_t now) {
  now_ = now;
  numbered_ = NumberedAnswers{};
  rewritten_.clear();
  stored_this_pass_.clear();
  refused_ = 0;
  first_refused_.clear();
}

// The cached answers are not dropped here: empty_guides compares the new now_ with their span and
// rebuilds them only when it falls outside.
void HeldGuides::begin_source(std::string source, std::int64_t now) {
  source_ = std::move(source);
  now_ = now;
}

// kHasEmpty counts as yes, because writing [] over [] changes nothing.
bool HeldGuides::may_write_empty(const std::string& key) const {
  return answer(key) != EmptyGuide::kKeep;
}

EmptyGuide HeldGuides::answer(const std::string& key) const {
  const auto held = guides_.find(key);
  return answer(key, held != guides_.end() ? &held->second : nullptr);
}

EmptyGuide HeldGuides::answer(const std::string& key, const HeldGuide* held) const {
  // A key given programmes in this pass is in guides_ until the pass ends, and [] erases a
  // key's entry: a key rewritten in this pass that the ledger does not know holds the [] stored
  // then. One lookup answers for the keys the ledger does not know, the most of those asked for.
  if (held == nullptr) {
    return rewritten_.count(key) != 0 ? EmptyGuide::kHasEmpty : EmptyGuide::kWrite;
  }
  // A guide stored in this pass is kept even when it has already ended or has no known end; an
  // older one only while it is current.
  if (is_current(*held, now_) || stored_this_pass_.count(key) != 0) return EmptyGuide::kKeep;
  return EmptyGuide::kWrite;
}

std::vector<EmptyGuide> HeldGuides::empty_guides(
    const std::vector<const std::string*>& keys) const {
  std::vector<EmptyGuide> answers;
  answers.reserve(keys.size());
  for (const std::string* key : keys) answers.push_back(answer(*key));
  return answers;
}

std::vector<EmptyGuide> HeldGuides::empty_guides(
    const std::shared_ptr<const ListedChannels>& listed,
    const std::vector<std::uint32_t>& slots) const {
  // The list is compared by pointer, not by content. The cache shares ownership of it, so the
  // address cannot pass to another list meanwhile. Each slot has to be a key number of this very
  // list, as it indexes by_slot unchecked.
  if (numbered_.listed != listed || now_ < numbered_.from || now_ >= numbered_.until) {
    number_answers(listed);
  }
  std::vector<EmptyGuide> answers;
  answers.reserve(slots.size());
  for (const std::uint32_t slot : slots) answers.push_back(numbered_.by_slot[slot]);
  return answers;
}

void HeldGuides::number_answers(const std::shared_ptr<const ListedChannels>& listed) const {
  numbered_.listed = listed;
  numbered_.from = std::numeric_limits<std::int64_t>::min();
  numbered_.until = std::numeric_limits<std::int64_t>::max();
  numbered_.by_slot.resize(listed->key_count());
  for (std::uint32_t slot = 0; slot < listed->key_count(); ++slot) {
    const std::string& key = listed->key(slot);
    const auto held = guides_.find(key);
    const HeldGuide* guide = held != guides_.end() ? &held->second : nullptr;
    numbered_.by_slot[slot] = answer(key, guide);
    // Only a held guide not stored in this pass answers by the clock.
    if (guide == nullptr || stored_this_pass_.count(key) != 0) continue;
    // The cache is good only where the spans of all clock-bound guides overlap: [901, 1050) and
    // [500, 1020) leave [901, 1020). Each span contains now_, so the overlap does too.
    const auto [from, until] = currency_span(*guide, now_);
    numbered_.from = std::max(numbered_.from, from);
    numbered_.until = std::min(numbered_.until, until);
  }
}

// Without this, empty_guides would go on giving the answer from before the write. The cache's span
// can stay as it is: at worst it is narrower than needed and causes an early rebuild.
void HeldGuides::renumber(const std::string& key) {
  if (!numbered_.listed) return;
  // What written and forget leave a key answers the same for the rest of the pass.
  if (const std::uint32_t* slot = numbered_.listed->slot_of(key)) {
    numbered_.by_slot[*slot] = answer(key);
  }
}

void HeldGuides::written(const std::string& key, const KeyWritten& what) {
  // The maps first, since renumber works out the new answer from them.
  entered(key, what);
  renumber(key);
}

void HeldGuides::entered(const std::string& key, const KeyWritten& what) {
  rewritten_.insert(key);
  if (what.empty_guide) {
    guides_.erase(key);
    return;
  }
  stored_this_pass_.insert(key);
  // The time of storing is the now_ last given to begin_pass or begin_source, not the moment of
  // the write.
  HeldGuide guide{now_, source_, what.guide_end};
  if (const std::optional<std::string> why = refusal(key, guide)) {
    guides_.erase(key);
    // Each refusal is counted, but only the first is described. A key of 100 bytes shows as its
    // first 80, then "... (100 bytes): " and the reason.
    if (refused_++ == 0) {
      const bool cut = key.size() > kShownKeyBytes;
      first_refused_ = key.substr(0, kShownKeyBytes) + (cut ? "..." : "") + " (" +
                       std::to_string(key.size()) + " bytes): " + *why;
    }
    return;
  }
  guides_[key] = std::move(guide);
}

// Reads, for example, "not holding 2 guides: guide:x (7 bytes): bad end of guide". The number
// counts refused writes, so a key refused twice counts twice.
std::optional<std::string> HeldGuides::refused_warning() const {
  if (refused_ == 0) return std::nullopt;
  return "not holding " + std::to_string(refused_) + (refused_ == 1 ? " guide: " : " guides: ") +
         first_refused_;
}

std::vector<HeldSource> HeldGuides::end_pass(
    const std::vector<std::vector<std::string>>& listed_channels,
    const std::unordered_set<std::string>& rewritten, std::int64_t now) {
  // The loop below erases entries without renumbering them, so the cached answers go first.
  numbered_ = NumberedAnswers{};
  std::unordered_set<std::string_view> listed;
  for (const std::vector<std::string>& keys : listed_channels)
    listed.insert(keys.begin(), keys.end());

  // The views point into entries that stay in guides_, and erasing other entries does not move
  // them. Map nodes stay put as well, which lets renewed keep pointers to the groups.
  std::map<std::string_view, HeldSource> by_source;
  std::unordered_map<std::string_view, HeldSource*> renewed;  // key -> its group
  for (auto held = guides_.begin(); held != guides_.end();) {
    const std::string& key = held->first;
    const HeldGuide& guide = held->second;
    if (listed.count(key) == 0 || !is_current(guide, now)) {
      held = guides_.erase(held);
      continue;
    }
    if (rewritten.count(key) == 0) {
      HeldSource& group = by_source[guide.source];
      // An empty key list marks a group just made, whose oldest_stored has not been set from a
      // guide yet.
      if (group.keys.empty() || guide.stored_at < group.oldest_stored) {
        group.oldest_stored = guide.stored_at;
      }
      group.keys.push_back(key);
      renewed.emplace(key, &group);
    }
    ++held;
  }
  // A channel counts once per source, whichever of its keys that source's guide is held in.
  std::vector<HeldSource*> counted;
  // If both keys of a channel are held from one source, that source gains one channel; if they
  // come from two sources, each gains one. Two channels that share a key both count.
  for (const std::vector<std::string>& keys : listed_channels) {
    counted.clear();
    for (const std::string& key : keys) {
      const auto found = renewed.find(key);
      if (found == renewed.end()) continue;
      HeldSource* group = found->second;
      if (std::find(counted.begin(), counted.end(), group) != counted.end()) continue;
      ++group->channels;
      counted.push_back(group);
    }
  }
  std::vector<HeldSource> result;
  result.reserve(by_source.size());
  for (auto& [source, group] : by_source) {
    group.source = std::string(source);
    std::sort(group.keys.begin(), group.keys.end());
    result.push_back(std::move(group));
  }
  return result;
}

std::string HeldGuides::to_text() const {
  // Sorted, so that equal ledgers give equal files.
  std::vector<const std::pair<const std::string, HeldGuide>*> entries;
  entries.reserve(guides_.size());
  for (const auto& entry : guides_) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string text(kHeader);
  text.push_back('\n');
  for (const auto* entry : entries) {
    const HeldGuide& guide = entry->second;
    text += std::to_string(guide.stored_at);
    text.push_back(' ');
    text += guide.ends ? std::to_string(*guide.ends) : "-";
    text.push_back(' ');
    state_text::append_field(text, entry->first);
    text.push_back(' ');
    state_text::append_field(text, guide.source);
    text.push_back('\n');
  }
  text += "end ";
  text += std::to_string(entries.size());
  text.push_back('\n');
  return text;
}

// Reads into a map of its own and replaces guides_ only at the end, so ignored text leaves the
// present ledger untouched.
LedgerRead HeldGuides::from_text(std::string_view text) {
  std::unordered_map<std::string, HeldGuide> read;
  state_text::Damage damage;
  LedgerRead outcome;
  const std::optional<std::string> none =
      state_text::read_lines(text, kHeader, "a ledger of held guides", damage,
                             [&read](std::string_view line) -> std::optional<std::string> {
                               std::string key;
                               HeldGuide guide;
                               if (std::optional<std::string> why = parse_entry(line, key, guide))
                                 return why;
                               // The first entry of a repeated key stays; the later line is the
                               // one reported.
                               if (!read.emplace(std::move(key), std::move(guide)).second)
                                 return "key repeated";
                               return std::nullopt;
                             });
  if (none) {
    outcome.state = LedgerRead::State::kIgnored;
    outcome.reason = *none;
    return outcome;
  }
  guides_ = std::move(read);
  numbered_ = NumberedAnswers{};
  outcome.state = LedgerRead::State::kRead;
  outcome.reason = damage.text();
  return outcome;
}

LedgerRead HeldGuides::read_file(const DirectoryRef& dir) {
  return read_state(dir, kFileName, kMaxFileBytes,
                    [this](std::string_view text) { return from_text(text); });
}

void HeldGuides::write_file(const DirectoryRef& dir) const {
  write_state_file(dir, kFileName, to_text());
}

// The age shown is that of the group's oldest guide: three channels of source A, the oldest stored
// 18000 s ago, give "holding 3 guides of A stored 5 h ago: " and then why.
std::string holding_warning(const HeldSource& held, std::int64_t now, std::string_view why) {
  return "holding " + std::to_string(held.channels) + (held.channels == 1 ? " guide" : " guides") +
         " of " + held.source + " stored " + age_text(now - held.oldest_stored) +
         " ago: " + std::string(why);
}

}  // namespace epg::guide
