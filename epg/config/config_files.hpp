// The two YAML configuration files: the broker file (store password) and the guide file (sources).
#pragma once

#include <functional>
#include <map>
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

// What the guide file sets besides its sources.
// `channel_map` entry: a listed channel's guide is read from another guide id, its programme
// times moved by a whole number of minutes.
struct ChannelMapping {
  std::string guide;      // the guide id (the `channel` attribute of its programmes)
  int shift_minutes = 0;  // -1440 to 1440
};

// `guide_fixes`: whether the faults found inside a guide are only counted, or also mended.
enum class GuideFixes { kReport, kFix };

// `auto_map`: whether a listed channel without a guide is read from its one near miss.
enum class AutoMap { kOff, kUnique };

struct GuideSettings {
  // `metrics_file`: where the metrics for Prometheus go; nothing when the key is absent.
  std::optional<std::string> metrics_file;
  // `fill_gaps`: earlier sources fill the time the winning source leaves empty (false: absent).
  bool fill_gaps = false;
  // `guide_fixes`: report (the default) or fix.
  GuideFixes guide_fixes = GuideFixes::kReport;
  // `channel_map`: listed tvgid -> where its guide is read from.
  std::map<std::string, ChannelMapping> channel_map;
  // `auto_map`: off (the default) or unique.
  AutoMap auto_map = AutoMap::kOff;
};

// Reads the guide file and calls add(url) for each element of its `sources` sequence, in file
// order, skipping excluded sources; returns the other settings. Throws like read_broker_config; an
// element that is not a string throws ConfigError once the elements before it have been added.
//
// A `metrics_file` present is checked before any source is added, and refused (ConfigError) unless
// it is a string naming an absolute path that ends in a file name with ".prom" (node_exporter's
// textfile collector reads no other), is not a directory, and lies in an existing directory: the
// file is replaced after every pass, which can only work there.
//
// The other settings are checked before any source is added too, and refused (ConfigError naming
// the key, the value and its line and column) unless `fill_gaps` is a boolean, `guide_fixes` is
// report or fix, `auto_map` is unique or off (or another boolean false), and `channel_map` maps
// non-empty tvgid strings to a guide id (a non-empty string, never a number or a boolean written
// plain) or to {guide: id, shift: whole minutes from -1440 to 1440}, without a repeated key.
GuideSettings read_guide_sources(const std::string& path,
                                 const std::function<void(const std::string&)>& add);

}  // namespace epg::config
