#pragma once

#include <string>
#include <string_view>

namespace epg::guide {

// Converts an XMLTV time ("YYYYMMDDHHMMSS +HHMM") to UTC as "YYYY-MM-DD HH:MM:SS".
// Accepted: the 14-digit local time, optional white space, then an offset written +HHMM,
// +HH:MM or Z, or no offset at all (UTC); white space around the whole value. Throws GuideError
// naming the value for anything else: out-of-range fields, an offset of 24 hours or more,
// trailing characters, or a result outside the years 1 to 9999.
std::string normalise_timestamp(std::string_view value);

}  // namespace epg::guide
