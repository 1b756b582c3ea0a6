#include "epg/guide/programme_faults.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "epg/guide/timestamp.hpp"

namespace epg::guide {
namespace {

using Times = ChannelProgrammes::Times;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::int64_t kDaySeconds = 86400;

// Where programme i's object begins in the channel's JSON: after "[" or after ", ".
std::size_t object_begin(const ChannelProgrammes& channel, std::size_t i) {
  return i == 0 ? 1 : channel.object_ends[i - 1] + 2;
}

// One past the JSON value (a string or null) that begins at pos, as the JSON writer wrote it.
std::size_t value_end(std::string_view json, std::size_t pos) {
  if (json[pos] != '"') return pos + 4;  // null
  std::size_t i = pos + 1;
  while (json[i] != '"') i += json[i] == '\\' ? 2 : 1;
  return i + 1;
}

// The spans of a programme object's values, from the fixed member order and separators of
// append_programme_json.
struct ObjectSpans {
  std::size_t title = 0, title_end = 0;
  std::size_t start = 0, start_end = 0;
  std::size_t stop = 0, stop_end = 0;
};

ObjectSpans object_spans(std::string_view json, std::size_t begin) {
  ObjectSpans spans;
  spans.title = begin + std::string_view("{\"title\": ").size();
  spans.title_end = value_end(json, spans.title);
  const std::size_t subtitle = spans.title_end + std::string_view(", \"subtitle\": ").size();
  spans.start = value_end(json, subtitle) + std::string_view(", \"start\": ").size();
  spans.start_end = value_end(json, spans.start);
  spans.stop = spans.start_end + std::string_view(", \"stop\": ").size();
  spans.stop_end = value_end(json, spans.stop);
  return spans;
}

std::string_view title_of(const ChannelProgrammes& channel, std::size_t i) {
  const std::string_view json = channel.json;
  const ObjectSpans spans = object_spans(json, object_begin(channel, i));
  return json.substr(spans.title, spans.title_end - spans.title);
}

bool same_programme(const ChannelProgrammes& channel, std::size_t a, std::size_t b) {
  return channel.times[a].stop == channel.times[b].stop &&
         title_of(channel, a) == title_of(channel, b);
}

// The programmes with a start time, in start order (stable: file order among equal starts).
std::vector<std::size_t> start_order(const std::vector<Times>& times, bool sorted) {
  std::vector<std::size_t> order;
  order.reserve(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (times[i].start) order.push_back(i);
  }
  if (!sorted) {
    std::stable_sort(order.begin(), order.end(), [&times](std::size_t a, std::size_t b) {
      return *times[a].start < *times[b].start;
    });
  }
  return order;
}

class FaultCounter {
 public:
  explicit FaultCounter(const ChannelProgrammes& channel) : channel_(channel) {}

  ProgrammeCheck count() {
    const bool sorted = count_in_file_order();
    const std::vector<std::size_t> order = start_order(channel_.times, sorted);
    std::vector<bool> duplicate;
    count_duplicates(order, duplicate);
    count_overlaps(order, duplicate);
    if (example_ != kNone) check_.example = example(example_);
    return std::move(check_);
  }

 private:
  void note(std::size_t i, ProgrammeFault kind) {
    ++check_.faults[kind];
    if (i < example_) {
      example_ = i;
      kind_ = kind;
    }
  }

  // Out of order, zero length and stop before start; returns whether the starts are in order.
  bool count_in_file_order() {
    const std::vector<Times>& times = channel_.times;
    bool sorted = true;
    std::optional<std::int64_t> previous;
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (!times[i].start) continue;
      const std::int64_t start = *times[i].start;
      if (previous && start < *previous) {
        note(i, ProgrammeFault::kOutOfOrder);
        sorted = false;
      }
      previous = start;
      if (!times[i].stop) continue;
      if (*times[i].stop == start) note(i, ProgrammeFault::kZeroLength);
      if (*times[i].stop < start) note(i, ProgrammeFault::kStopBeforeStart);
    }
    return sorted;
  }

  // Duplicates share their start, so only runs of equal starts are compared.
  void count_duplicates(const std::vector<std::size_t>& order, std::vector<bool>& duplicate) {
    const std::vector<Times>& times = channel_.times;
    for (std::size_t a = 0; a < order.size();) {
      std::size_t b = a + 1;
      while (b < order.size() && times[order[b]].start == times[order[a]].start) ++b;
      for (std::size_t j = a + 1; j < b; ++j) {
        for (std::size_t k = a; k < j; ++k) {
          if (!same_programme(channel_, order[k], order[j])) continue;
          if (duplicate.empty()) duplicate.assign(times.size(), false);
          duplicate[order[j]] = true;
          note(order[j], ProgrammeFault::kDuplicate);
          break;
        }
      }
      a = b;
    }
  }

  void count_overlaps(const std::vector<std::size_t>& order, const std::vector<bool>& duplicate) {
    const std::vector<Times>& times = channel_.times;
    std::size_t previous = kNone;
    for (const std::size_t i : order) {
      if (!duplicate.empty() && duplicate[i]) continue;
      if (previous != kNone && times[previous].stop && *times[previous].stop > *times[i].start) {
        note(previous, ProgrammeFault::kOverlap);
      }
      previous = i;
    }
  }

  FaultExample example(std::size_t i) const {
    const std::string_view json = channel_.json;
    const ObjectSpans spans = object_spans(json, object_begin(channel_, i));
    const auto text = [json](std::size_t begin, std::size_t end) {
      return std::string(json.substr(begin + 1, end - begin - 2));  // without the quotes
    };
    return FaultExample{
        {}, kind_, text(spans.start, spans.start_end), text(spans.stop, spans.stop_end)};
  }

  const ChannelProgrammes& channel_;
  ProgrammeCheck check_;
  std::size_t example_ = kNone;
  ProgrammeFault kind_ = ProgrammeFault::kOutOfOrder;
};

// A programme of the guide being mended: which object of the channel's JSON it is, and its
// times as mending leaves them.
struct Item {
  std::size_t index = 0;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> stop;
  bool stop_changed = false;
  bool dropped = false;
};

class Mender {
 public:
  Mender(ChannelProgrammes& channel, const FaultCounts& faults)
      : channel_(channel), faults_(faults) {}

  FaultCounts mend() {
    if (faults_.total() == 0 && !has_inner_blank_stop()) return fixes_;
    sort_by_start();
    drop_duplicates_and_empty();
    move_stops_before_start();
    fill_blank_stops();
    drop_umbrellas();
    cut_overlaps();
    rewrite();
    return fixes_;
  }

 private:
  // Whether a programme before the last start lacks a stop, in a guide without faults (so in
  // start order). Without any start there is none.
  bool has_inner_blank_stop() const {
    const std::vector<Times>& times = channel_.times;
    std::size_t last = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (times[i].start) last = i;
    }
    for (std::size_t i = 0; i < last; ++i) {
      if (times[i].start && !times[i].stop) return true;
    }
    return false;
  }

  void sort_by_start() {
    const std::vector<Times>& times = channel_.times;
    for (const std::size_t i : start_order(times, faults_[ProgrammeFault::kOutOfOrder] == 0)) {
      items_.push_back(Item{i, times[i].start, times[i].stop});
    }
    timed_ = items_.size();
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (!times[i].start) items_.push_back(Item{i, std::nullopt, times[i].stop});
    }
    fixes_[ProgrammeFault::kOutOfOrder] = faults_[ProgrammeFault::kOutOfOrder];
  }

  void drop(Item& item, ProgrammeFault why) {
    item.dropped = true;
    ++fixes_[why];
  }

  // Drops what is marked, keeping the order.
  void compact() {
    std::size_t timed = 0;
    for (std::size_t i = 0; i < timed_; ++i) timed += items_[i].dropped ? 0 : 1;
    std::erase_if(items_, [](const Item& item) { return item.dropped; });
    timed_ = timed;
  }

  void drop_duplicates_and_empty() {
    for (std::size_t j = 0; j < timed_; ++j) {
      Item& item = items_[j];
      for (std::size_t k = j; k-- > 0 && items_[k].start == item.start;) {
        // A dropped one counts too: it equals one kept before it, or has no length either.
        if (!same_programme(channel_, items_[k].index, item.index)) continue;
        drop(item, ProgrammeFault::kDuplicate);
        break;
      }
      if (!item.dropped && item.stop == item.start) drop(item, ProgrammeFault::kZeroLength);
    }
    compact();
  }

  // Most such stops are a programme over midnight written with the day it began.
  void move_stops_before_start() {
    for (std::size_t i = 0; i < timed_; ++i) {
      Item& item = items_[i];
      if (!item.stop || *item.stop >= *item.start) continue;
      const std::int64_t moved = *item.stop + kDaySeconds;
      const bool fits = moved > *item.start && (i + 1 == timed_ || moved <= *items_[i + 1].start);
      ++fixes_[ProgrammeFault::kStopBeforeStart];
      if (!fits) {
        item.dropped = true;
        continue;
      }
      item.stop = moved;
      item.stop_changed = true;
    }
    compact();
  }

  void fill_blank_stops() {
    for (std::size_t i = 0; i + 1 < timed_; ++i) {
      Item& item = items_[i];
      // One that starts with the next is given no stop: it would have no length.
      if (item.stop || items_[i + 1].start == item.start) continue;
      item.stop = items_[i + 1].start;
      item.stop_changed = true;
      ++fixes_[ProgrammeFault::kNoStop];
    }
  }

  // Whether other programmes, two or more, follow each other from item's start to its stop.
  bool covered(std::size_t u) const {
    const Item& umbrella = items_[u];
    if (!umbrella.stop || *umbrella.stop <= *umbrella.start) return false;
    const auto timed_end = items_.begin() + static_cast<std::ptrdiff_t>(timed_);
    std::int64_t at = *umbrella.start;
    std::size_t pieces = 0;
    while (at != *umbrella.stop) {
      auto piece =
          std::lower_bound(items_.begin(), timed_end, at,
                           [](const Item& item, std::int64_t t) { return *item.start < t; });
      for (; piece != timed_end && *piece->start == at; ++piece) {
        if (piece - items_.begin() == static_cast<std::ptrdiff_t>(u) || piece->dropped) continue;
        if (!piece->stop || *piece->stop <= at || *piece->stop > *umbrella.stop) continue;
        // Another programme of the umbrella's whole span is no part of it.
        if (at != *umbrella.start || *piece->stop != *umbrella.stop) break;
      }
      if (piece == timed_end || *piece->start != at) return false;
      at = *piece->stop;
      ++pieces;
    }
    return pieces >= 2;
  }

  void drop_umbrellas() {
    for (std::size_t u = 0; u < timed_; ++u) {
      if (covered(u)) drop(items_[u], ProgrammeFault::kOverlap);
    }
    compact();
  }

  void cut_overlaps() {
    for (std::size_t i = 0; i + 1 < timed_; ++i) {
      Item& item = items_[i];
      const std::int64_t next = *items_[i + 1].start;
      if (!item.stop || *item.stop <= next) continue;
      if (*item.start == next) {
        drop(item, ProgrammeFault::kOverlap);
        continue;
      }
      item.stop = next;
      item.stop_changed = true;
      ++fixes_[ProgrammeFault::kOverlap];
    }
    compact();
  }

  // The channel's JSON, times and ends from the items, each object copied but for a new stop.
  void rewrite() {
    const std::string& json = channel_.json;
    std::string out;
    out.reserve(json.size());
    out.push_back('[');
    std::vector<Times> times;
    std::vector<std::size_t> ends;
    std::optional<std::int64_t> guide_end;
    for (const Item& item : items_) {
      if (out.size() > 1) out.append(", ");
      const std::size_t begin = object_begin(channel_, item.index);
      const std::size_t end = channel_.object_ends[item.index];
      if (item.stop_changed) {
        const ObjectSpans spans = object_spans(json, begin);
        out.append(json, begin, spans.stop - begin).append(utc_time_json(*item.stop));
        out.append(json, spans.stop_end, end - spans.stop_end);
      } else {
        out.append(json, begin, end - begin);
      }
      ends.push_back(out.size());
      times.push_back(Times{item.start, item.stop});
      const std::optional<std::int64_t> item_end = item.stop ? item.stop : item.start;
      if (item_end && (!guide_end || *item_end > *guide_end)) guide_end = item_end;
    }
    out.push_back(']');
    channel_.json = std::move(out);
    channel_.times = std::move(times);
    channel_.object_ends = std::move(ends);
    channel_.found = items_.size();
    channel_.guide_end = guide_end;
  }

  ChannelProgrammes& channel_;
  const FaultCounts& faults_;
  FaultCounts fixes_;
  std::vector<Item> items_;  // in start order; the first timed_ have a start time
  std::size_t timed_ = 0;
};

}  // namespace

std::string_view fault_name(ProgrammeFault kind) {
  switch (kind) {
    case ProgrammeFault::kOutOfOrder:
      return "out_of_order";
    case ProgrammeFault::kDuplicate:
      return "duplicate";
    case ProgrammeFault::kZeroLength:
      return "zero_length";
    case ProgrammeFault::kStopBeforeStart:
      return "stop_before_start";
    case ProgrammeFault::kOverlap:
      return "overlap";
    case ProgrammeFault::kNoStop:
      return "no_stop";
  }
  return "unknown";
}

std::size_t FaultCounts::total() const {
  std::size_t sum = 0;
  for (const std::size_t n : counts) sum += n;
  return sum;
}

FaultCounts& FaultCounts::operator+=(const FaultCounts& other) {
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += other.counts[i];
  return *this;
}

ProgrammeCheck count_programme_faults(const ChannelProgrammes& channel) {
  return FaultCounter(channel).count();
}

FaultCounts mend_programmes(ChannelProgrammes& channel, const FaultCounts& faults) {
  return Mender(channel, faults).mend();
}

}  // namespace epg::guide
