#include "epg/service/pass_report.hpp"

#include <cmath>

#include "epg/core/utf8.hpp"

namespace epg {
namespace {

template <class T>
T sum(const std::vector<SourceReport>& sources, T SourceReport::*field) {
  T total = 0;
  for (const SourceReport& s : sources) total += s.*field;
  return total;
}

// A status is one line of bounded length, whatever an error message holds, and valid UTF-8:
// the service manager drops a STATUS that is not, and a cut never splits a character.
std::string one_line(const std::string& text, std::size_t limit = 300) {
  std::string line = escape_invalid_utf8(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (line.size() > limit) line = std::string(utf8_prefix(line, limit - 3)) + "...";
  return line;
}

std::string count(std::size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace

std::size_t PassReport::sources_ok() const {
  std::size_t ok = 0;
  for (const SourceReport& s : sources) ok += s.error ? 0 : 1;
  return ok;
}
std::size_t PassReport::channels_stored() const {
  return sum(sources, &SourceReport::channels_stored);
}
std::size_t PassReport::channels_failed() const {
  return sum(sources, &SourceReport::channels_failed);
}
std::size_t PassReport::programmes() const { return sum(sources, &SourceReport::programmes); }
std::size_t PassReport::channels_held() const { return sum(sources, &SourceReport::channels_held); }
std::uint64_t PassReport::bytes() const { return sum(sources, &SourceReport::bytes); }

std::string status_line(const PassReport& report) {
  std::string line =
      "pass " + std::to_string(report.number) + ": " + std::to_string(report.sources_ok()) + "/" +
      std::to_string(report.sources.size()) + " sources ok, " +
      count(report.channels_stored(), "channel") + ", " + count(report.programmes(), "programme") +
      ", " + std::to_string(std::llround(report.seconds)) + " s";
  if (const std::size_t failed = report.channels_failed(); failed > 0) {
    line += ", " + count(failed, "channel") + " failed";
  }
  if (const std::size_t held = report.channels_held(); held > 0) {
    line += ", " + count(held, "channel") + " held";
  }
  for (const SourceReport& s : report.sources) {
    if (s.error) line += "; " + escape_invalid_utf8(s.source) + " failed: " + one_line(*s.error);
  }
  return line;
}

}  // namespace epg
