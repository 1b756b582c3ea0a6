#include "epg/guide/guide_merge.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "epg/guide/timestamp.hpp"

namespace epg::guide {
namespace {

using Times = ChannelProgrammes::Times;

// The time taken so far: disjoint half-open spans [start, stop), by start.
class Covered {
 public:
  void add(std::int64_t start, std::int64_t stop) {
    if (stop <= start) return;
    auto next = spans_.upper_bound(start);
    if (next != spans_.begin()) {
      const auto before = std::prev(next);
      if (before->second >= start) {
        start = before->first;
        stop = std::max(stop, before->second);
        spans_.erase(before);
      }
    }
    while (next != spans_.end() && next->first <= stop) {
      stop = std::max(stop, next->second);
      next = spans_.erase(next);
    }
    spans_.emplace(start, stop);
  }

  // The part of [start, stop) that may be taken: all of it when free, the free time between
  // when covered time reaches into it by at most kSeamSeconds at either end; none when more of
  // it, or any of its middle, is covered. A programme covering no time is taken where its
  // start is free.
  std::optional<std::pair<std::int64_t, std::int64_t>> free_part(std::int64_t start,
                                                                 std::int64_t stop) const {
    auto next = spans_.upper_bound(start);
    std::int64_t from = start;
    std::int64_t to = stop;
    if (next != spans_.begin()) {
      const auto before = std::prev(next);
      if (before->second > start) from = before->second;
    }
    if (stop == start) {
      if (from != start) return std::nullopt;
      return std::make_pair(start, stop);
    }
    for (; next != spans_.end() && next->first < stop; ++next) {
      if (next->second < stop) return std::nullopt;  // covered in its middle
      to = next->first;
    }
    if (from >= to || from - start > kSeamSeconds || stop - to > kSeamSeconds) {
      return std::nullopt;
    }
    return std::make_pair(from, to);
  }

  std::int64_t seconds() const {
    std::int64_t sum = 0;
    for (const auto& [start, stop] : spans_) sum += stop - start;
    return sum;
  }

 private:
  std::map<std::int64_t, std::int64_t> spans_;
};

// One past the JSON value (a string or null) that begins at pos, as the JSON writer wrote it.
std::size_t value_end(std::string_view json, std::size_t pos) {
  if (json[pos] != '"') return pos + 4;  // null
  std::size_t i = pos + 1;
  while (json[i] != '"') i += json[i] == '\\' ? 2 : 1;
  return i + 1;
}

// The object with its start and stop values replaced, from the fixed member order and
// separators of the JSON writer.
std::string with_times(std::string_view object, std::int64_t start, std::int64_t stop) {
  const std::size_t title = std::string_view("{\"title\": ").size();
  const std::size_t subtitle =
      value_end(object, title) + std::string_view(", \"subtitle\": ").size();
  const std::size_t from = value_end(object, subtitle) + std::string_view(", \"start\": ").size();
  const std::size_t from_end = value_end(object, from);
  const std::size_t to = from_end + std::string_view(", \"stop\": ").size();
  const std::size_t to_end = value_end(object, to);
  std::string text(object.substr(0, from));
  text += utc_time_json(start);
  text += object.substr(from_end, to - from_end);
  text += utc_time_json(stop);
  text += object.substr(to_end);
  return text;
}

// A programme of the merged guide.
struct Entry {
  std::optional<std::int64_t> start;
  std::int64_t end = 0;  // its stop, or its start where the stop is blank
  std::string_view text;
  std::string rewritten;  // the text, when its times were cut
};

// The time each programme of part covers: to its stop, or without one to the next later start
// of the part (the latest: no time). None without a start, or with a stop before the start.
std::vector<std::optional<std::pair<std::int64_t, std::int64_t>>> spans_of(
    const ChannelPart& part) {
  std::vector<std::int64_t> starts;
  for (const Times& t : part.times) {
    if (t.start) starts.push_back(*t.start);
  }
  std::sort(starts.begin(), starts.end());
  std::vector<std::optional<std::pair<std::int64_t, std::int64_t>>> spans(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const Times& t = part.times[i];
    if (!t.start) continue;
    std::int64_t stop = *t.start;
    if (t.stop) {
      stop = *t.stop;
    } else if (const auto next = std::upper_bound(starts.begin(), starts.end(), *t.start);
               next != starts.end()) {
      stop = *next;
    }
    if (stop >= *t.start) spans[i] = std::make_pair(*t.start, stop);
  }
  return spans;
}

// Takes every programme of the winner, and covers their time.
void take_winner(const ChannelPart& part, Covered& covered, std::vector<Entry>& entries) {
  const auto spans = spans_of(part);
  for (std::size_t i = 0; i < part.size(); ++i) {
    const Times& t = part.times[i];
    Entry entry;
    entry.start = t.start;
    entry.end = t.stop ? *t.stop : t.start.value_or(0);
    entry.text = part.object(i);
    entries.push_back(std::move(entry));
    if (spans[i]) covered.add(spans[i]->first, spans[i]->second);
  }
}

// Takes the programmes of an earlier source that fit the free time, in start order; returns the
// seconds they add.
std::int64_t take_fill(const ChannelPart& part, Covered& covered, std::vector<Entry>& entries) {
  const auto spans = spans_of(part);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (spans[i]) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&spans](std::size_t a, std::size_t b) {
    return spans[a]->first < spans[b]->first;
  });
  std::int64_t filled = 0;
  for (const std::size_t i : order) {
    const auto [start, stop] = *spans[i];
    const auto free = covered.free_part(start, stop);
    if (!free) continue;
    Entry entry;
    entry.start = free->first;
    entry.text = part.object(i);
    const bool cut = free->first != start || free->second != stop;
    if (cut) {
      entry.rewritten = with_times(entry.text, free->first, free->second);
      entry.text = entry.rewritten;
      entry.end = free->second;
    } else {
      entry.end = part.times[i].stop.value_or(start);
    }
    entries.push_back(std::move(entry));
    covered.add(free->first, free->second);
    filled += free->second - free->first;
  }
  return filled;
}

}  // namespace

std::string_view ChannelPart::object(std::size_t i) const noexcept {
  const std::size_t begin = i == 0 ? 1 : object_ends[i - 1] + 2;
  return std::string_view(json).substr(begin, object_ends[i] - begin);
}

ChannelPart channel_part(ChannelProgrammes&& programmes) {
  ChannelPart part;
  part.json = std::move(programmes.json);
  part.object_ends = std::move(programmes.object_ends);
  part.times = std::move(programmes.times);
  part.guide_end = programmes.guide_end;
  return part;
}

MergedGuide merge_guides(const std::vector<const ChannelPart*>& parts) {
  MergedGuide merged;
  merged.filled_seconds.assign(parts.size(), 0);
  std::size_t winner = parts.size();
  while (winner > 0 && (parts[winner - 1] == nullptr || parts[winner - 1]->size() == 0)) --winner;
  if (winner == 0) return merged;
  --winner;
  merged.winner = winner;
  const ChannelPart& first = *parts[winner];
  Covered covered;
  std::vector<Entry> entries;
  take_winner(first, covered, entries);
  for (std::size_t s = winner; s-- > 0;) {
    if (parts[s] != nullptr) merged.filled_seconds[s] = take_fill(*parts[s], covered, entries);
  }
  merged.programmes = entries.size();
  merged.covered_seconds = covered.seconds();
  for (const Entry& entry : entries) {
    if (!merged.guide_end || entry.end > *merged.guide_end) merged.guide_end = entry.end;
  }
  if (entries.size() == first.size()) {
    merged.json = first.json;
    merged.guide_end = first.guide_end;
    return merged;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (!a.start || !b.start) return !a.start && b.start;
    return *a.start < *b.start;
  });
  merged.json = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) merged.json += ", ";
    merged.json += entries[i].text;
  }
  merged.json += ']';
  return merged;
}

}  // namespace epg::guide
