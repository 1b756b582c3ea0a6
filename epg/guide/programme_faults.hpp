// What is wrong inside one channel's guide, counted per kind, and, where the operator asked for
// it, mended before the guide is stored. Both work on a channel's programmes as the reader left
// them (ChannelProgrammes: the JSON array, each programme's times and where its object ends).
//
// The faults, over the programmes with a start time, in file order:
//   out_of_order       a programme that starts before the one before it;
//   duplicate          a programme equal to an earlier one in start, stop and title;
//   zero_length        its stop equals its start;
//   stop_before_start  its stop is earlier than its start;
//   overlap            in start order, a programme whose stop is after the next one's start
//                      (duplicates left out).
// Mending also fills a programme's blank stop (no_stop), which is no fault of its own.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "epg/guide/xmltv_reader.hpp"

namespace epg::guide {

enum class ProgrammeFault : std::size_t {
  kOutOfOrder,
  kDuplicate,
  kZeroLength,
  kStopBeforeStart,
  kOverlap,
  kNoStop,  // mended only
};
// The kinds that are counted as faults: all but kNoStop.
inline constexpr std::size_t kFaultKinds = 5;
// The kinds that mending reports.
inline constexpr std::size_t kFixKinds = 6;

// "out_of_order", "duplicate", "zero_length", "stop_before_start", "overlap", "no_stop".
std::string_view fault_name(ProgrammeFault kind);

// A count per kind.
struct FaultCounts {
  std::array<std::size_t, kFixKinds> counts{};

  std::size_t& operator[](ProgrammeFault kind) { return counts[static_cast<std::size_t>(kind)]; }
  std::size_t operator[](ProgrammeFault kind) const {
    return counts[static_cast<std::size_t>(kind)];
  }
  std::size_t total() const;
  FaultCounts& operator+=(const FaultCounts& other);
  bool operator==(const FaultCounts&) const = default;
};

// One faulty programme, for the operator to look up: its channel and its times as stored.
struct FaultExample {
  std::string tvgid;
  ProgrammeFault kind = ProgrammeFault::kOutOfOrder;
  std::string start;
  std::string stop;
};

// What checking one channel found, and what mending it did.
struct ProgrammeCheck {
  FaultCounts faults;  // kNoStop always 0
  FaultCounts fixes;   // all 0 unless mended
  // The first faulty programme in file order (none in a clean guide); tvgid left empty.
  std::optional<FaultExample> example;
};

// Counts the faults of a channel read without error. Changes nothing.
ProgrammeCheck count_programme_faults(const ChannelProgrammes& channel);

// Mends a channel read without error, in place, and returns what it mended. Per channel: sorted
// by start (stable; programmes without a start time after the others, in file order); exact
// duplicates (start, stop and title) dropped, the first kept; zero-length programmes dropped; a
// stop before its start moved one day later when the programme then ends after its start and at
// or before the next start, else the programme dropped; a blank stop set to the next
// programme's start (the last keeps its blank stop, as does one that starts with the next); of
// overlaps, a programme that two or more others cover exactly from its start to its stop dropped,
// else the earlier programme's stop cut back to the next start (dropped when that leaves it no
// length). Every other byte of each programme's object stays as it was. json, times, object_ends,
// found and guide_end describe the mended guide afterwards; a guide with nothing to mend is left
// untouched.
FaultCounts mend_programmes(ChannelProgrammes& channel, const FaultCounts& faults);

}  // namespace epg::guide
