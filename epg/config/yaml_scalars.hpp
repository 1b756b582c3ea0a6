// How YAML 1.1 resolves an untagged plain (unquoted) scalar. yaml-cpp keeps every scalar as text,
// so deciding whether a configuration value was meant as a string is up to us.
#pragma once

#include <cstddef>
#include <string_view>

namespace epg::config {

enum class PlainScalarType { kNull, kBool, kInt, kFloat, kString };

// The type YAML 1.1 gives the plain scalar `text` (null, bool, int, float; anything else is a
// string). Integers also accept the 0o octal form of YAML 1.2, floats an exponent without a dot.
PlainScalarType resolve_plain_scalar(std::string_view text);

}  // namespace epg::config
