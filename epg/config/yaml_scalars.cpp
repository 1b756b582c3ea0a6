/*
 * Classifies unquoted YAML text and turns booleans and integers into values, by scanning string
 * views from front to back. resolve_plain_scalar tries the predicates in turn, and plain_int_value
 * calls is_int first, so the accumulating helpers behind it run on text whose form has been
 * checked. The take helpers consume a view from its front, and is_timestamp chains them through a
 * date and a time. No state is shared, so the public functions can be called in any order.
 */
#include "epg/config/yaml_scalars.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include "epg/core/ascii.hpp"

namespace epg::config {
namespace {

// Hand-written matchers rather than std::regex: libstdc++'s regex recurses per character and can
// exhaust the stack on a long value.

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_binary_digit(char c) { return c == '0' || c == '1'; }

// True when text is non-empty and every character is an underscore or satisfies is_allowed.
template <typename Pred>
bool all_digits_or_underscores(std::string_view text, Pred is_allowed) {
  // Without this a bare prefix such as 0x, whose rest is empty, would count as an integer.
  if (text.empty()) return false;
  for (char c : text) {
    if (c != '_' && !is_allowed(c)) return false;
  }
  return true;
}

std::string_view strip_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text;
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

bool is_null(std::string_view text) { return one_of(text, {"", "~", "null", "Null", "NULL"}); }

// Wider than plain_bool_value: y and n in either case pass here yet have no value there, so a
// kBool from resolve_plain_scalar does not promise a boolean.
bool is_bool(std::string_view text) {
  return one_of(text,
                {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
                 "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"});
}

// The sexagesimal tail of YAML 1.1 (":59:07"): one or more groups of ':' and one or two digits,
// the first of two being 0-5.
bool is_base60_tail(std::string_view text) {
  if (text.empty()) return false;
  while (!text.empty()) {
    if (text.front() != ':') return false;
    text.remove_prefix(1);
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    // Single digits go up to 9 but pairs stop at 59, so :7 and :59 pass while :60 and :007 fail.
    if (n == 0 || n > 2 || (n == 2 && text[0] > '5')) return false;
    text.remove_prefix(n);
  }
  return true;
}

// Leading run of digits and underscores.
std::size_t digit_run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && (is_digit(text[n]) || text[n] == '_')) ++n;
  return n;
}

bool is_int(std::string_view text) {
  text = strip_sign(text);
  if (text.empty()) return false;
  // A leading zero settles the base. After 0b, 0x or 0o the remaining digits must fit that base;
  // otherwise everything after the zero must be octal, so 017 is an integer while 08 ends up as a
  // string. The size test keeps text[1] and substr(2) in range.
  if (text.size() >= 2 && text[0] == '0') {
    const std::string_view rest = text.substr(2);
    switch (text[1]) {
      case 'b':
        return all_digits_or_underscores(rest, is_binary_digit);
      case 'x':
        return all_digits_or_underscores(rest, is_hex_digit);
      case 'o':
        return all_digits_or_underscores(rest, is_octal_digit);
      default:
        return all_digits_or_underscores(text.substr(1), is_octal_digit);
    }
  }
  if (text == "0") return true;
  if (text[0] < '1' || text[0] > '9') return false;
  const std::size_t n = digit_run(text);
  return n == text.size() || is_base60_tail(text.substr(n));
}

bool is_exponent(std::string_view text) {
  if (text.empty() || (text[0] != 'e' && text[0] != 'E')) return false;
  text = strip_sign(text.substr(1));
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool is_float(std::string_view text) {
  // Compared before the sign is stripped, so -.inf is a float while -.nan is not.
  if (one_of(text, {".nan", ".NaN", ".NAN"})) return true;
  text = strip_sign(text);
  if (one_of(text, {".inf", ".Inf", ".INF"})) return true;
  if (text.empty()) return false;

  const std::size_t int_len = digit_run(text);
  const std::string_view int_part = text.substr(0, int_len);
  std::string_view rest = text.substr(int_len);
  const bool int_has_digit = !int_part.empty() && is_digit(int_part.front());
  // An integer part starting with '_' is not a number.
  if (!int_part.empty() && !int_has_digit) return false;

  if (int_has_digit && !rest.empty() && rest.front() == ':') {
    // Sexagesimal float: 190:20:30.15
    const std::size_t dot = rest.find('.');
    // Without a dot, 190:20:30 belongs to is_int and is refused here. In 190:20:30.15 the dot is
    // at index 6 of rest, and the groups before it are :20:30.
    if (dot == std::string_view::npos || !is_base60_tail(rest.substr(0, dot))) return false;
    const std::string_view frac = rest.substr(dot + 1);
    return digit_run(frac) == frac.size();
  }

  bool has_digit = int_has_digit;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    const std::size_t frac_len = digit_run(rest);
    // Underscores do not count as digits: 1. and ._5 have one and pass, while a lone dot or ._ has
    // none.
    for (std::size_t i = 0; i < frac_len; ++i) has_digit = has_digit || is_digit(rest[i]);
    rest.remove_prefix(frac_len);
    if (!has_digit) return false;
    return rest.empty() || is_exponent(rest);
  }
  // No dot: only a float when an exponent follows the digits (1e10).
  return has_digit && is_exponent(rest);
}

// The digit's value in bases up to 16; the caller has checked that it is one.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c >= 'a' ? c - 'a' : c - 'A') + 10;
}

// Accumulates digits (underscores skipped) in base onto value; false on overflow.
bool accumulate(std::string_view digits, std::uint64_t base, std::uint64_t& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : digits) {
    if (c == '_') continue;
    const auto d = static_cast<std::uint64_t>(digit_value(c));
    // Tested before multiplying, because unsigned arithmetic would wrap silently: value * base + d
    // fits exactly when value is at most (kMax - d) / base, rounded down.
    if (value > (kMax - d) / base) return false;
    value = value * base + d;
  }
  return true;
}

// 1:30:00 is 1 * 3600 + 30 * 60 + 0.
bool accumulate_base60(std::string_view text, std::uint64_t& value) {
  std::size_t from = 0;
  // The last group has no colon after it, so npos is clamped to the size and from ends one past
  // it, which stops the loop. For 1:30:00 value goes 1, 90, 5400.
  while (from <= text.size()) {
    const std::size_t colon = std::min(text.find(':', from), text.size());
    std::uint64_t group = 0;
    if (!accumulate(text.substr(from, colon - from), 10, group)) return false;
    if (value > (std::numeric_limits<std::uint64_t>::max() - group) / 60) return false;
    value = value * 60 + group;
    from = colon + 1;
  }
  return true;
}

// Takes from the front of text between min and max digits; false when there are fewer.
bool take_digits(std::string_view& text, std::size_t min, std::size_t max) {
  // A failed call leaves text where it was, but a chain of takes that fails later keeps what the
  // earlier ones consumed.
  std::size_t n = 0;
  while (n < max && n < text.size() && is_digit(text[n])) ++n;
  if (n < min) return false;
  text.remove_prefix(n);
  return true;
}

bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

std::size_t take_blanks(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && (text[n] == ' ' || text[n] == '\t')) ++n;
  text.remove_prefix(n);
  return n;
}

// The time after a date and its separator: 21:59:43.10, then an optional zone.
bool is_time_and_zone(std::string_view text) {
  if (!take_digits(text, 1, 2) || !take(text, ':') || !take_digits(text, 2, 2) ||
      !take(text, ':') || !take_digits(text, 2, 2)) {
    return false;
  }
  if (take(text, '.')) take_digits(text, 0, text.size());
  take_blanks(text);
  if (text.empty() || text == "Z") return true;
  if (!take(text, '+') && !take(text, '-')) return false;
  if (!take_digits(text, 1, 2)) return false;
  // Zone minutes need the colon: -5 and -05:00 pass, while +0530 leaves 30 unread and fails.
  if (take(text, ':') && !take_digits(text, 2, 2)) return false;
  return text.empty();
}

}  // namespace

bool is_timestamp(std::string_view text) {
  std::string_view rest = text;
  if (!take_digits(rest, 4, 4) || !take(rest, '-')) return false;
  // A copy, because the strict form may fail part way and the looser one must start again just
  // after the year. One-digit months and days need a time: 2001-1-4 alone fails for want of a
  // separator. Digits are counted, not checked against a calendar.
  std::string_view date_only = rest;
  if (take_digits(date_only, 2, 2) && take(date_only, '-') && take_digits(date_only, 2, 2) &&
      date_only.empty()) {
    return true;
  }
  if (!take_digits(rest, 1, 2) || !take(rest, '-') || !take_digits(rest, 1, 2)) return false;
  if (!take(rest, 'T') && !take(rest, 't') && take_blanks(rest) == 0) return false;
  return is_time_and_zone(rest);
}

std::optional<bool> plain_bool_value(std::string_view text) {
  if (one_of(text, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
  if (one_of(text, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return false;
  }
  return std::nullopt;
}

std::optional<std::int64_t> plain_int_value(std::string_view text) {
  if (!is_int(text)) return std::nullopt;
  const bool negative = text.front() == '-';
  text = strip_sign(text);
  std::uint64_t magnitude = 0;
  bool fits = true;
  if (text.find(':') != std::string_view::npos) {
    fits = accumulate_base60(text, magnitude);
  } else if (text.starts_with("0b")) {
    fits = accumulate(text.substr(2), 2, magnitude);
  } else if (text.starts_with("0x")) {
    fits = accumulate(text.substr(2), 16, magnitude);
  } else if (text.starts_with("0o")) {
    fits = accumulate(text.substr(2), 8, magnitude);
  } else {
    // A leading zero means octal, so 010 gives 8; a lone 0 gives 0 in either base.
    fits = accumulate(text, text.front() == '0' ? 8 : 10, magnitude);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive: a magnitude of 9223372036854775808
  // is accepted only with a minus.
  if (!fits || magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // That magnitude has no positive int64 counterpart to negate, so the minimum is returned
  // directly.
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

PlainScalarType resolve_plain_scalar(std::string_view text) {
  // No text passes two of these tests. Empty text is null, and a date such as 2001-12-14 comes out
  // as kString, so callers that care about timestamps must ask is_timestamp as well.
  if (is_null(text)) return PlainScalarType::kNull;
  if (is_bool(text)) return PlainScalarType::kBool;
  if (is_int(text)) return PlainScalarType::kInt;
  if (is_float(text)) return PlainScalarType::kFloat;
  return PlainScalarType::kString;
}

}  // namespace epg::config
