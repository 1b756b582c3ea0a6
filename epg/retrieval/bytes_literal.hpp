#pragma once

#include <string>
#include <string_view>

namespace epg::retrieval {

// The bytes as Python prints a bytes object: b'...', with the quote Python would choose and
// \\, \t, \n, \r and \xhh escapes for everything outside printable ASCII.
std::string bytes_literal(std::string_view bytes);

}  // namespace epg::retrieval
