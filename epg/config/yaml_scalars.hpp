// How YAML 1.1 resolves an untagged plain (unquoted) scalar. libyaml keeps every scalar as text,
// so deciding whether a configuration value was meant as a string is up to us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace epg::config {

enum class PlainScalarType { kNull, kBool, kInt, kFloat, kString };

// The type YAML 1.1 gives the plain scalar `text` (null, bool, int, float; anything else is a
// string). Integers also accept the 0o octal form of YAML 1.2, floats an exponent without a dot.
PlainScalarType resolve_plain_scalar(std::string_view text);

// True when the host's loader reads the plain scalar `text` as a timestamp: a date 2001-12-14,
// or a date and time 2001-12-14t21:59:43.10-05:00 (T, t or blanks between; fraction and zone
// optional, the zone after optional blanks as Z or an hour offset).
bool is_timestamp(std::string_view text);

// The boolean the host's loader reads from the plain scalar `text`: yes/no, true/false and on/off,
// each in lower, title or upper case. Nothing for anything else (the loader reads `y` and `n`
// as text).
std::optional<bool> plain_bool_value(std::string_view text);

// The value of a plain scalar that resolves to an integer (decimal, 0b binary, 0x hex, 0o or
// leading-zero octal, base 60 with ':', underscores ignored). Nothing when it is not one or does
// not fit.
std::optional<std::int64_t> plain_int_value(std::string_view text);

}  // namespace epg::config
