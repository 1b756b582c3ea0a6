/*
 * Turns guide ends into horizons by subtracting now, reduces them to a latest end, a shortest and
 * a median, and words the result for a status line. Source and pass figures share one summary
 * routine, so ties and even counts come out alike in both. Nothing is kept between calls except
 * the running maximum in GuideEnd.
 */
#include "epg/monitoring/coverage.hpp"

#include <algorithm>
#include <cstddef>

#include "epg/core/utf8.hpp"

namespace epg::monitoring {
namespace {

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

HorizonSummary summarise(const std::vector<ChannelHorizon>& horizons, std::int64_t now) {
  HorizonSummary summary;
  if (horizons.empty()) return summary;
  const ChannelHorizon* shortest = &horizons.front();
  std::int64_t longest = horizons.front().seconds;
  std::vector<std::int64_t> seconds;
  seconds.reserve(horizons.size());
  // The strict comparison keeps the first of tied channels. The seconds are copied because
  // nth_element reorders what it works on, while shortest still points into horizons.
  for (const ChannelHorizon& h : horizons) {
    if (h.seconds < shortest->seconds) shortest = &h;
    longest = std::max(longest, h.seconds);
    seconds.push_back(h.seconds);
  }
  // With four horizons the index is (4 - 1) / 2 = 1, the second smallest, so the lower middle one
  // is taken.
  const auto middle = seconds.begin() + static_cast<std::ptrdiff_t>((seconds.size() - 1) / 2);
  std::nth_element(seconds.begin(), middle, seconds.end());
  // Adding now back turns the longest horizon into an absolute time again.
  summary.latest_end = now + longest;
  summary.shortest = *shortest;
  summary.median = *middle;
  return summary;
}

// A tvgid inside a status: one line, valid UTF-8, of bounded length.
std::string shown_id(const std::string& tvgid) {
  constexpr std::size_t kMaxLength = 80;
  std::string id = escape_invalid_utf8(tvgid);
  for (char& c : id) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // The cut comes after escaping, which can lengthen the id; three bytes of the limit are kept for
  // the dots.
  if (id.size() > kMaxLength) id = std::string(utf8_prefix(id, kMaxLength - 3)) + "...";
  return id;
}

}  // namespace

void GuideEnd::add(std::int64_t start, std::optional<std::int64_t> stop) noexcept {
  // Programmes may come in any order, since only a later end replaces the stored one.
  const std::int64_t end = stop.value_or(start);
  if (!end_ || end > *end_) end_ = end;
}

HorizonSummary source_coverage(const std::vector<StoredChannel>& stored, std::int64_t now) {
  std::vector<ChannelHorizon> horizons;
  horizons.reserve(stored.size());
  for (const StoredChannel& channel : stored) {
    horizons.push_back({channel.tvgid, channel.guide_end - now});
  }
  return summarise(horizons, now);
}

PassCoverage pass_coverage(const std::vector<ListedChannel>& channels, std::int64_t now) {
  PassCoverage coverage;
  for (const ListedChannel& channel : channels) {
    if (channel.tvgid.empty()) continue;
    ++coverage.listed;
    if (!channel.has_guide) {
      coverage.without_guide.push_back(channel.tvgid);
      continue;
    }
    ++coverage.with_guide;
    // A guide of unknown end counts in with_guide but adds no horizon, so horizons can be shorter
    // than with_guide says.
    if (channel.guide_end) coverage.horizons.push_back({channel.tvgid, *channel.guide_end - now});
  }
  coverage.summary = summarise(coverage.horizons, now);
  return coverage;
}

std::string format_horizon(std::int64_t seconds) {
  const std::string sign = seconds < 0 ? "-" : "";
  // Unsigned, so that the most negative value has a magnitude too.
  const std::uint64_t magnitude =
      seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  constexpr auto kHourU = static_cast<std::uint64_t>(kHour);
  constexpr auto kDayU = static_cast<std::uint64_t>(kDay);
  if (magnitude < kHourU) return sign + std::to_string(magnitude / kMinute) + " min";
  if (magnitude < kDayU) return sign + std::to_string(magnitude / kHourU) + " h";
  // A tenth of a day is 8640 seconds: 540000 seconds give 62 tenths, shown as "6.2 days". Integer
  // division drops the remainder instead of rounding up.
  const std::uint64_t tenths = magnitude / (kDayU / 10);
  return sign + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " days";
}

std::string coverage_status_line(const CoverageStatus& status) {
  std::string line = "pass " + std::to_string(status.pass) + ": " +
                     std::to_string(status.sources_ok) + "/" + std::to_string(status.sources) +
                     " sources ok, " + std::to_string(status.channels_with_guide) + "/" +
                     std::to_string(status.channels_listed) + " channels with a guide";
  if (!status.median_horizon) return line;
  line += ", " + format_horizon(*status.median_horizon) + " ahead";
  if (status.shortest) {
    line += " (shortest " + format_horizon(status.shortest->seconds) + ": " +
            shown_id(status.shortest->tvgid) + ")";
  }
  return line;
}

}  // namespace epg::monitoring
