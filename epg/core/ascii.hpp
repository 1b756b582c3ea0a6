// ASCII character classes, independent of the C locale (std::isspace and std::isdigit follow it
// and take an int that must not be a negative char).
#pragma once

namespace epg {

// The six characters C's isspace accepts in the "C" locale, which are also Python's ASCII
// whitespace: ' ', \t, \n, \r, \f, \v.
constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace epg
