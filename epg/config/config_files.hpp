// The two YAML configuration files: the broker file (store password) and the guide file (sources).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace epg::config {

// Guide sources of this provider are never used: its guides are fetched by another part of the
// platform. Compared as a plain, case-sensitive prefix.
inline constexpr std::string_view kExcludedSourcePrefix = "http://xmltv.example-provider.net";

struct BrokerConfig {
  // The b8_pass scalar exactly as written; empty optional when it is a YAML null.
  std::optional<std::string> password;
};

// Reads the broker file. Throws OsError when it cannot be read, ConfigError (naming the file and
// the problem) when it is not YAML, holds more than one document or an explicit tag, its top level
// is not a mapping or repeats a key, or b8_pass is missing or is not a scalar.
BrokerConfig read_broker_config(const std::string& path);

// True when url begins with kExcludedSourcePrefix.
bool is_excluded_source(std::string_view url);

// Reads the guide file and calls add(url) for each element of its `sources` sequence, in file
// order, skipping excluded sources. Throws like read_broker_config; an element that is not a
// string throws ConfigError once the elements before it have been added.
void read_guide_sources(const std::string& path,
                        const std::function<void(const std::string&)>& add);

}  // namespace epg::config
