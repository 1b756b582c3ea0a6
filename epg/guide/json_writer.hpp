// JSON text exactly as Python's json.dumps writes it with its default settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace epg::guide {

// Appends value (UTF-8) as a JSON string: \" \\ \n \r \t \b \f, other characters outside
// printable ASCII as lower-case \uXXXX (surrogate pairs beyond the basic plane).
void append_json_string(std::string& out, std::string_view value);

// Appends the string, or null for an absent value.
void append_json_string_or_null(std::string& out, const std::optional<std::string_view>& value);

// One programme record; an absent text is written as null.
struct ProgrammeRecord {
  std::optional<std::string_view> title;
  std::optional<std::string_view> subtitle;
  std::string_view start;
  std::string_view stop;
  std::optional<std::string_view> desc;
  std::optional<std::string_view> category;
  std::optional<std::string_view> rating;
};

// Appends {"title": ..., "subtitle": ..., "start": ..., "stop": ..., "desc": ...,
// "category": ..., "rating": ...} with ", " and ": " separators.
void append_programme_json(std::string& out, const ProgrammeRecord& record);

}  // namespace epg::guide
