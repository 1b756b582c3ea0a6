// UTF-8 checks for text that leaves the service (a status line, an error message): what a strict
// decoder accepts, how to make any bytes acceptable to one, and where text may be cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace epg {

// The offset of the first byte at or after `from` that is not part of a well-formed UTF-8
// sequence (an overlong form, a surrogate and a code point above U+10FFFF are not), or npos.
std::size_t first_invalid_utf8(std::string_view text, std::size_t from = 0);

// text with every byte that is not part of a well-formed sequence written as \xNN, exactly as
// Python's bytes.decode("utf-8", "backslashreplace") shows it; valid text comes back unchanged.
std::string escape_invalid_utf8(std::string_view text);

// The longest start of text of at most max_bytes bytes that does not end inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace epg
