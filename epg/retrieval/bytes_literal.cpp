/*
 * Builds the literal in one pass over the bytes, once a scan for quotes has settled the delimiter.
 */
#include "epg/retrieval/bytes_literal.hpp"

namespace epg::retrieval {

std::string bytes_literal(std::string_view bytes) {
  // Python switches to double quotes only when that avoids escaping.
  const bool has_single = bytes.find('\'') != std::string_view::npos;
  const bool has_double = bytes.find('"') != std::string_view::npos;
  // The text it's becomes b"it's"; with both kinds present, single quotes delimit and each inner
  // one is escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() + 3);
  out += 'b';
  out += quote;
  for (const char ch : bytes) {
    // Where char is signed, 0xe9 would be negative and index before kHex; unsigned, it splits into
    // 14 and 9, giving \xe9.
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

}  // namespace epg::retrieval
