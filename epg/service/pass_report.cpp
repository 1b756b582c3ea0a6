/*
 * Adds up the per-source counts of a pass and words them as one status line of bounded length.
 * status_line starts from the coverage text and appends a part only when there is something to
 * tell. Names and errors are cut one by one before the whole line is, so a single long error
 * cannot crowd out what follows.
 */
#include "epg/service/pass_report.hpp"

#include <algorithm>
#include <cmath>

#include "epg/core/utf8.hpp"

namespace epg {
namespace {

// T comes from the field, so a total has the field's own type and bytes are summed in 64 bits.
template <class T>
T sum(const std::vector<SourceReport>& sources, T SourceReport::*field) {
  T total = 0;
  for (const SourceReport& s : sources) total += s.*field;
  return total;
}

// A status is one line of bounded length, whatever an error message holds, and valid UTF-8:
// the service manager drops a STATUS that is not, and a cut never splits a character.
std::string one_line(const std::string& text, std::size_t limit = 300) {
  // Escaping comes first because it can lengthen the text, and the limit must hold for the result.
  std::string line = escape_invalid_utf8(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Three bytes are kept for the dots: at limit 200, a name of 250 bytes keeps at most 197. A
  // limit below 3 would wrap around.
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
  monitoring::CoverageStatus coverage;
  coverage.pass = report.number;
  coverage.sources_ok = report.sources_ok();
  coverage.sources = report.sources.size();
  coverage.channels_with_guide = report.channels_with_guide;
  coverage.channels_listed = report.channels_listed;
  coverage.median_horizon = report.median_horizon;
  coverage.shortest = report.shortest;
  std::string line = monitoring::coverage_status_line(coverage);
  if (const std::size_t failed = report.channels_failed(); failed > 0) {
    line += ", " + count(failed, "channel") + " failed";
  }
  if (const std::size_t held = report.channels_held(); held > 0) {
    line += ", " + count(held, "channel") + " held";
  }
  const auto flagged = [&](const char* what, bool SourceReport::*flag) {
    // The separator also tells whether the label is still due. Stale sources A and B append ";
    // stale: A, B", and with none flagged nothing is added.
    const char* separator = "; ";
    for (const SourceReport& s : report.sources) {
      if (!(s.*flag)) continue;
      line += separator;
      if (*separator == ';') line += what;
      line += one_line(s.source, 200);
      separator = ", ";
    }
  };
  flagged("stale: ", &SourceReport::stale);
  flagged("shrunk: ", &SourceReport::shrunk);
  for (const SourceReport& s : report.sources) {
    if (s.error) line += "; " + one_line(s.source, 200) + " failed: " + one_line(*s.error);
  }
  // One failure can take 511 bytes, so three can pass the limit of 1500 although each piece was
  // cut.
  return one_line(line, kStatusLineBytes);
}

std::int64_t whole_seconds(double wall) noexcept {
  constexpr double kLatest = 253402300799.0;  // 9999-12-31 23:59:59 UTC
  const double seconds = std::floor(wall);
  // Written as a negation because comparisons with NaN are false, so NaN also returns 0 here.
  if (!(seconds > 0)) return 0;
  // Clamped before the cast, since casting a double that does not fit the integer is undefined;
  // infinity becomes 253402300799.
  return static_cast<std::int64_t>(std::min(seconds, kLatest));
}

}  // namespace epg
