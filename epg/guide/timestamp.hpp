#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace epg::guide {

// "YYYY-MM-DD HH:MM:SS", without a terminator.
inline constexpr std::size_t kUtcTimestampSize = 19;
using UtcTimestamp = std::array<char, kUtcTimestampSize>;

// Converts an XMLTV time to UTC as "YYYY-MM-DD HH:MM:SS", without allocating.
// Accepted, with white space around the whole value:
//   - an initial part of YYYYMMDDhhmmss of 4, 6, 8, 10, 12 or 14 digits, every field complete
//     (four digits for the year, two for the others); a missing field takes its smallest value
//     (month and day 01, hour, minute and second 00);
//   - then, with or without white space before it, nothing (UTC), a numeric offset +HHMM or
//     +HH:MM, or one of the zone names UTC, GMT, UT, Z (all +0000) and BST (+0100).
// Throws GuideError naming the value for anything else: another number of digits, an unknown
// zone name (named in the message), out-of-range fields, an offset of 24 hours or more, trailing
// characters, or a result outside the years 1 to 9999.
UtcTimestamp utc_timestamp(std::string_view value);

// A converted time in both forms: the text as utc_timestamp gives it, and the same instant in
// seconds since the epoch (UTC).
struct UtcTime {
  UtcTimestamp text;
  std::int64_t seconds;
};

// utc_timestamp with the instant in seconds too, from the same conversion.
UtcTime utc_time(std::string_view value);

// Writes the instant utc_seconds (seconds since the epoch) as "YYYY-MM-DD HH:MM:SS"
// (kUtcTimestampSize characters) to out; false, with nothing written, outside the years 1 to 9999.
bool put_instant(std::int64_t utc_seconds, char* out);

// The JSON text of an instant, quoted: "YYYY-MM-DD HH:MM:SS" (UTC), as a programme record's start
// and stop are written; any year, in at least four digits.
std::string utc_time_json(std::int64_t utc_seconds);

// utc_timestamp as a string.
std::string normalise_timestamp(std::string_view value);

}  // namespace epg::guide
