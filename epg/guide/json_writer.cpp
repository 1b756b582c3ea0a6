#include "epg/guide/json_writer.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace epg::guide {
namespace {

// Bytes that cannot be copied as they are: controls, '"', '\\', DEL and every non-ASCII byte.
constexpr std::array<bool, 256> make_special_table() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x7f;
  return table;
}
constexpr std::array<bool, 256> kSpecial = make_special_table();

constexpr char kHex[] = "0123456789abcdef";

// Whether any of the eight bytes of word needs escaping, tested all at once (the classic
// "has a byte less than n" bit tricks), so that plain text is scanned a word at a time.
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero_byte = [](std::uint64_t w) { return (w - kOnes) & ~w; };
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  const std::uint64_t quote = has_zero_byte(word ^ (kOnes * '"'));
  const std::uint64_t backslash = has_zero_byte(word ^ (kOnes * '\\'));
  const std::uint64_t del_or_high = word | (word + kOnes);  // 0x7f + 1 reaches the high bit
  return ((control | quote | backslash | del_or_high) & kHigh) != 0;
}

// The end of the run of plain bytes that starts at begin.
std::size_t plain_run_end(std::string_view value, std::size_t begin) {
  std::size_t i = begin;
  const std::size_t size = value.size();
  while (i + sizeof(std::uint64_t) <= size) {
    std::uint64_t word;
    std::memcpy(&word, value.data() + i, sizeof word);
    if (word_needs_escape(word)) break;
    i += sizeof word;
  }
  while (i < size && !kSpecial[static_cast<unsigned char>(value[i])]) ++i;
  return i;
}

void append_u_escape(std::string& out, std::uint32_t unit) {
  const char escape[6] = {'\\',
                          'u',
                          kHex[(unit >> 12) & 0xf],
                          kHex[(unit >> 8) & 0xf],
                          kHex[(unit >> 4) & 0xf],
                          kHex[unit & 0xf]};
  out.append(escape, sizeof escape);
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    append_u_escape(out, 0xd800 + (cp >> 10));
    append_u_escape(out, 0xdc00 + (cp & 0x3ff));
  } else {
    append_u_escape(out, cp);
  }
}

// Decodes the UTF-8 sequence at value[i] (a byte >= 0x80), appends its escape and returns the
// number of bytes used. Malformed input (expat never hands us any) becomes U+FFFD, one byte at a
// time, so that the output stays valid JSON.
std::size_t append_multibyte(std::string& out, std::string_view value, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(value[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    cp = lead & 0x07;
  }
  if (length == 0 || i + length > value.size()) {
    append_u_escape(out, 0xfffd);
    return 1;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xc0) != 0x80) {
      append_u_escape(out, 0xfffd);
      return 1;
    }
    cp = (cp << 6) | (next & 0x3f);
  }
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    append_u_escape(out, 0xfffd);
    return 1;
  }
  append_code_point(out, cp);
  return length;
}

}  // namespace

void append_json_string(std::string& out, std::string_view value) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t size = value.size();
  while (i < size) {
    // Copy the run of plain characters in one go.
    const std::size_t run = plain_run_end(value, i);
    if (run > i) {
      out.append(value.data() + i, run - i);
      i = run;
      if (i == size) break;
    }
    const unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x80) {
          append_u_escape(out, c);  // other controls and DEL
        } else {
          i += append_multibyte(out, value, i);
          continue;
        }
    }
    ++i;
  }
  out.push_back('"');
}

void append_json_string_or_null(std::string& out, const std::optional<std::string_view>& value) {
  if (value) {
    append_json_string(out, *value);
  } else {
    out.append("null");
  }
}

void append_programme_json(std::string& out, const ProgrammeRecord& record) {
  out.append("{\"title\": ");
  append_json_string_or_null(out, record.title);
  out.append(", \"subtitle\": ");
  append_json_string_or_null(out, record.subtitle);
  out.append(", \"start\": ");
  append_json_string(out, record.start);
  out.append(", \"stop\": ");
  append_json_string(out, record.stop);
  out.append(", \"desc\": ");
  append_json_string_or_null(out, record.desc);
  out.append(", \"category\": ");
  append_json_string_or_null(out, record.category);
  out.append(", \"rating\": ");
  append_json_string_or_null(out, record.rating);
  out.push_back('}');
}

}  // namespace epg::guide
