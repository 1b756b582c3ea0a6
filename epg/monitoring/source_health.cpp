/*
 * Judges sources over successive passes as stale or shrunk, and words a warning when either
 * verdict changes. update() compares a pass with the state kept for its source in states_, and
 * flags() gives the current verdicts. to_text() and from_text() carry that state through a file of
 * lines, so that the judging can go on after a restart. Reading replaces the whole of states_, so
 * it belongs before the first update().
 */
#include "epg/monitoring/source_health.hpp"

#include <algorithm>
#include <limits>

#include "epg/core/state_file.hpp"
#include "epg/monitoring/coverage.hpp"

namespace epg::monitoring {
namespace {

// At least kShrinkPercent fewer than before (exactly that many fewer counts).
bool fell(std::size_t before, std::size_t now) {
  // Cross-multiplied to stay in whole numbers without rounding. Were kShrinkPercent 30, a fall
  // from 10 to 7 would count (700 <= 700) and one to 8 would not (800 > 700). A count of 0 before
  // cannot fall.
  return before > 0 && now * 100 <= before * (100 - kShrinkPercent);
}

std::string ends(std::int64_t end, std::int64_t now) {
  if (end < now) return "ended " + format_horizon(now - end) + " ago";
  return "ends in " + format_horizon(end - now);
}

std::string figures(std::size_t channels, std::size_t programmes) {
  return std::to_string(channels) + " channels with programmes, " + std::to_string(programmes) +
         " programmes";
}

// Why a successful pass leaves its source stale, its latest end unmoved for `unmoved` seconds;
// empty: it is not.
std::string stale_reason(const SourcePass& pass, std::int64_t unmoved) {
  // The order matters: the tests below dereference latest_end, and an end that is too near is
  // reported as such even if it is stuck as well. A pass without programmes is therefore stale at
  // once.
  if (!pass.latest_end) return "it stored no programmes";
  if (*pass.latest_end - pass.now < kStaleHorizonSeconds) {
    return "its latest programme " + ends(*pass.latest_end, pass.now) + ", under " +
           format_horizon(kStaleHorizonSeconds) + " ahead";
  }
  if (unmoved >= kStuckEndSeconds) {
    return "its latest programme end has not moved for " + format_horizon(unmoved) +
           " of successful passes (it " + ends(*pass.latest_end, pass.now) + ")";
  }
  return {};
}

// The file: this first line, one line per source "<source> <last pass or -> <latest end or ->
// <unmoved seconds> <compared> <channels> <programmes> <stale> <shrunk>" (the last three flags 0 or
// 1, the source percent-encoded), then "end <number of sources>".
constexpr std::string_view kHeader = "epg source health 1";
constexpr std::size_t kFields = 9;
constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();

void append_time(std::string& out, const std::optional<std::int64_t>& time) {
  out += time ? std::to_string(*time) : "-";
}

// Returns false for text that is no time; "-" is valid and leaves time empty.
bool read_time(std::string_view field, std::optional<std::int64_t>& time) {
  if (field == "-") {
    time.reset();
    return true;
  }
  time = state_text::read_number(field);
  return time.has_value();
}

bool read_flag(std::string_view field, bool& flag) {
  if (field != "0" && field != "1") return false;
  flag = field == "1";
  return true;
}

// A missing time is in range, since append_time can write it as "-".
bool in_range(const std::optional<std::int64_t>& time) {
  return !time || (*time >= 0 && *time <= state_text::kLatestTime);
}

}  // namespace

std::vector<std::string> SourceHealth::update(const SourcePass& pass) {
  State& state = states_[pass.source];
  // Each pass accounts for the time since the source's pass before it; only a successful one
  // counts that time towards an unmoved end.
  const std::int64_t elapsed =
      state.last_pass ? std::max<std::int64_t>(0, pass.now - *state.last_pass) : 0;
  // Moved on by failed passes too, so the time up to a failure is dropped. With the same end seen
  // by good passes at 0 and 7200 and a failed one at 3600, unmoved_seconds grows by 3600, not
  // 7200. The max above keeps a clock set back from subtracting time.
  state.last_pass = pass.now;
  std::vector<std::string> warnings;
  // A failed pass leaves the flags, the latest end and the sizes as they were.
  if (!pass.ok) return warnings;

  // Two passes without an end compare equal as optionals, so the first test keeps them from
  // counting as an unmoved end.
  if (pass.latest_end && state.latest_end == pass.latest_end) {
    state.unmoved_seconds += elapsed;
  } else {
    state.unmoved_seconds = 0;
  }
  state.latest_end = pass.latest_end;

  const std::string why_stale = stale_reason(pass, state.unmoved_seconds);
  const bool stale = !why_stale.empty();
  if (stale && !state.flags.stale) {
    warnings.push_back(pass.source + " is stale: " + why_stale);
  } else if (!stale && state.flags.stale) {
    // latest_end is set here, because stale_reason() gives a reason whenever it is missing.
    warnings.push_back(pass.source + " is no longer stale: its latest programme " +
                       ends(*pass.latest_end, pass.now));
  }
  state.flags.stale = stale;

  // The first successful pass has nothing to be compared with and just sets the sizes.
  if (!state.compared) {
    state.compared = true;
  } else {
    // Either figure falling far enough is a shrink; recovery needs both to be back above the
    // limit.
    const bool smaller =
        fell(state.channels, pass.channels) || fell(state.programmes, pass.programmes);
    const std::string before = figures(state.channels, state.programmes);
    if (smaller && !state.flags.shrunk) {
      warnings.push_back(pass.source + " has shrunk: " + figures(pass.channels, pass.programmes) +
                         " (was " + before + ")");
      state.flags.shrunk = true;
      return warnings;  // judged against the size before the shrink until it recovers
    }
    // Already warned of and still small: return before the sizes are stored, or the shrunken size
    // would become the measure and the next pass would look recovered.
    if (smaller) return warnings;
    if (state.flags.shrunk) {
      warnings.push_back(pass.source +
                         " is no longer shrunk: " + figures(pass.channels, pass.programmes) +
                         " (before it shrank: " + before + ")");
      state.flags.shrunk = false;
    }
  }
  state.channels = pass.channels;
  state.programmes = pass.programmes;
  return warnings;
}

SourceFlags SourceHealth::flags(const std::string& source) const {
  // find() rather than operator[], so that asking about an unknown source adds no state; it gets
  // default flags.
  const auto found = states_.find(source);
  return found == states_.end() ? SourceFlags{} : found->second.flags;
}

namespace {

// Whether the file can hold what the tracker judged of source: the one rule of writing and of
// reading back.
template <typename State>
bool keepable(const std::string& source, const State& state) {
  return state_text::field_length(source) <= SourceHealth::kMaxSourceBytes &&
         in_range(state.last_pass) && in_range(state.latest_end) && state.unmoved_seconds >= 0;
}

}  // namespace

std::string SourceHealth::to_text() const {
  std::string text(kHeader);
  text.push_back('\n');
  std::size_t lines = 0;
  for (const auto& [source, state] : states_) {
    // Sources left out here are not counted in the end line either, which must match the lines
    // written.
    if (!keepable(source, state)) continue;
    state_text::append_field(text, source);
    text.push_back(' ');
    append_time(text, state.last_pass);
    text.push_back(' ');
    append_time(text, state.latest_end);
    // keepable() has ruled out negative unmoved_seconds, so the cast keeps the value. The order of
    // this list is the field order that parse_line() expects.
    for (const std::size_t n : {static_cast<std::size_t>(state.unmoved_seconds),
                                std::size_t{state.compared}, state.channels, state.programmes,
                                std::size_t{state.flags.stale}, std::size_t{state.flags.shrunk}}) {
      text.push_back(' ');
      text += std::to_string(n);
    }
    text.push_back('\n');
    ++lines;
  }
  text += "end ";
  text += std::to_string(lines);
  text.push_back('\n');
  return text;
}

namespace {

// One line of the file, or why it is not one.
template <typename State>
std::optional<std::string> parse_line(std::string_view line, std::string& source, State& state) {
  std::string_view fields[kFields];
  if (!state_text::split_fields(line, fields, kFields)) return "not nine fields";
  std::optional<std::string> decoded = state_text::read_field(fields[0]);
  if (!decoded) return "bad source";
  if (!read_time(fields[1], state.last_pass) || !read_time(fields[2], state.latest_end)) {
    return "bad time";
  }
  std::optional<std::int64_t> numbers[3];
  for (std::size_t i = 0; i < 3; ++i) {
    // The numbers sit in fields 3, 5 and 6, with the compared flag between them at 4: i = 0 gives
    // 3, i = 1 gives 5 and i = 2 gives 6.
    numbers[i] = state_text::read_number(fields[i == 0 ? 3 : i + 4], kMost);
    if (!numbers[i]) return "bad number";
  }
  if (!read_flag(fields[4], state.compared) || !read_flag(fields[7], state.flags.stale) ||
      !read_flag(fields[8], state.flags.shrunk)) {
    return "bad flag";
  }
  state.unmoved_seconds = *numbers[0];
  state.channels = static_cast<std::size_t>(*numbers[1]);
  state.programmes = static_cast<std::size_t>(*numbers[2]);
  source = std::move(*decoded);
  // Checked last, since it needs the decoded source and the filled state. On a failure the state
  // may be half filled, so the caller must discard it.
  if (!keepable(source, state)) return "field too long";
  return std::nullopt;
}

}  // namespace

HealthRead SourceHealth::from_text(std::string_view text) {
  // Lines are gathered in a map of their own, so a text that is ignored as a whole leaves states_
  // untouched.
  std::map<std::string, State> read;
  state_text::Damage damage;
  HealthRead outcome;
  const std::optional<std::string> none =
      state_text::read_lines(text, kHeader, "a file of source health", damage,
                             [&read](std::string_view line) -> std::optional<std::string> {
                               std::string source;
                               State state;
                               if (std::optional<std::string> why = parse_line(line, source, state))
                                 return why;
                               // emplace() does not overwrite, so the first line of a repeated
                               // source is the one kept.
                               if (!read.emplace(std::move(source), state).second)
                                 return "source repeated";
                               return std::nullopt;
                             });
  if (none) {
    outcome.state = HealthRead::State::kIgnored;
    outcome.reason = *none;
    return outcome;
  }
  states_ = std::move(read);
  outcome.state = HealthRead::State::kRead;
  // A text that was read can still carry a reason here, the damage noted on the way.
  outcome.reason = damage.text();
  return outcome;
}

HealthRead SourceHealth::read_file(const DirectoryRef& dir) {
  return read_state(dir, kFileName, kMaxFileBytes,
                    [this](std::string_view text) { return from_text(text); });
}

void SourceHealth::write_file(const DirectoryRef& dir) const {
  write_state_file(dir, kFileName, to_text());
}

}  // namespace epg::monitoring
