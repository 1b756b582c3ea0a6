// SourceParts: each source's part of a channel, held while current, and merged from there.
#include "epg/guide/source_parts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace epg::guide {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kNow = 1799150400;  // 2027-01-05 12:00:00 UTC

// A part of one programme per [start, stop) given (seconds), titled `name` and its index.
ChannelPart part(const std::string& name,
                 const std::vector<std::pair<std::int64_t, std::int64_t>>& spans) {
  ChannelPart p;
  p.json = "[";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) p.json += ", ";
    p.json += "{\"title\": \"" + name + std::to_string(i) +
              "\", \"subtitle\": \"\", \"start\": \"s\", \"stop\": \"s\", \"desc\": \"\", "
              "\"category\": \"\", \"rating\": \"\"}";
    // Taken before the separator or the closing bracket goes in, so this is the offset one past
    // the object's own closing brace.
    p.object_ends.push_back(p.json.size());
    p.times.push_back({spans[i].first, spans[i].second});
    // The latest stop wins whatever the order of the spans; with no spans at all, guide_end stays
    // unset.
    if (!p.guide_end || spans[i].second > *p.guide_end) p.guide_end = spans[i].second;
  }
  p.json += "]";
  return p;
}

// What parts holds for source and tvgid at now, unpacked.
std::optional<ChannelPart> held(const SourceParts& parts, const std::string& source,
                                const std::string& tvgid, std::int64_t now) {
  ChannelPart part;
  if (!parts.current(source, tvgid, now, part)) return std::nullopt;
  return part;
}

// Two limits end a part, and each is tested where the other cannot interfere: "c" ends after two
// hours, long before it is a day old, and "week" ends after seven days, so its age decides.
TEST(SourceParts, APartIsHeldWhileItEndsAheadAndIsYoungerThanADay) {
  SourceParts parts;
  parts.put("a", "c", part("a", {{kNow, kNow + 2 * kHour}}), kNow);
  struct Case {
    const char* what;
    std::int64_t at;
    bool held;
  };
  for (const Case& c : std::vector<Case>{{"when stored", kNow, true},
                                         {"before its end", kNow + 2 * kHour - 1, true},
                                         {"at its end", kNow + 2 * kHour, false}}) {
    EXPECT_EQ(held(parts, "a", "c", c.at).has_value(), c.held) << c.what;
  }
  parts.put("a", "week", part("a", {{kNow, kNow + 7 * 24 * kHour}}), kNow);
  // Both limits are exclusive: at 86399 seconds old the part is held, at 86400 it is not.
  EXPECT_TRUE(held(parts, "a", "week", kNow + 24 * kHour - 1));
  EXPECT_FALSE(held(parts, "a", "week", kNow + 24 * kHour));
  EXPECT_FALSE(held(parts, "b", "c", kNow));
  EXPECT_FALSE(held(parts, "a", "other", kNow));
}

TEST(SourceParts, APartComesBackAsItWasPut) {
  ChannelPart given = part("p", {{kNow, kNow + kHour}, {kNow + kHour, kNow + 2 * kHour}});
  // From here the part is made irregular: an unset stop, then an entry with an unset start. Both
  // must come back unset, not as zero.
  given.times[1].stop.reset();
  given.times.push_back({std::nullopt, kNow});
  // The closing bracket is taken off to append a third object by hand. As the new text ends in
  // "}]", that object's end is the size less one.
  given.json.pop_back();
  given.json += ", {\"title\": \"x\"}]";
  given.object_ends.push_back(given.json.size() - 1);
  const ChannelPart copy = given;
  SourceParts parts;
  parts.put("a", "c", std::move(given), kNow);
  ChannelPart back;
  // Text already in the output part must be replaced, not appended to.
  back.json = "stale text to be replaced";
  ASSERT_TRUE(parts.current("a", "c", kNow, back));
  EXPECT_EQ(back.json, copy.json);
  EXPECT_EQ(back.object_ends, copy.object_ends);
  ASSERT_EQ(back.times.size(), copy.times.size());
  for (std::size_t i = 0; i < copy.times.size(); ++i) {
    EXPECT_EQ(back.times[i].start, copy.times[i].start) << i;
    EXPECT_EQ(back.times[i].stop, copy.times[i].stop) << i;
  }
  EXPECT_EQ(back.guide_end, copy.guide_end);
}

TEST(SourceParts, ANewPartReplacesTheOldOne) {
  SourceParts parts;
  parts.put("a", "c", part("old", {{kNow, kNow + kHour}}), kNow);
  parts.put("a", "c", part("new", {{kNow, kNow + kHour}}), kNow + 10);
  ASSERT_TRUE(held(parts, "a", "c", kNow + 10));
  EXPECT_NE(held(parts, "a", "c", kNow + 10)->json.find("new0"), std::string::npos);
  EXPECT_EQ(parts.parts(), 1U);
}

TEST(SourceParts, PruneForgetsWhatIsOutOfDateUnlistedOrOfNoSource) {
  SourceParts parts;
  parts.put("a", "kept", part("a", {{kNow, kNow + 5 * kHour}}), kNow);
  parts.put("a", "ended", part("a", {{kNow, kNow + kHour}}), kNow);
  parts.put("a", "unlisted", part("a", {{kNow, kNow + 5 * kHour}}), kNow);
  parts.put("gone", "kept", part("g", {{kNow, kNow + 5 * kHour}}), kNow);
  // One part fails each condition: "ended" is listed but stopped an hour ago, "unlisted" is not
  // among the tvgids, and "gone" is not among the sources. Source "b" holds nothing, which does no
  // harm.
  parts.prune({"a", "b"}, {"kept", "ended"}, kNow + 2 * kHour);
  EXPECT_EQ(parts.parts(), 1U);
  EXPECT_TRUE(held(parts, "a", "kept", kNow + 2 * kHour));
  // Held deflated: less than the JSON itself.
  EXPECT_LT(parts.bytes(), held(parts, "a", "kept", kNow + 2 * kHour)->json.size());
}

// The winner fails in the next pass: its held part still wins, and the earlier source's new
// part fills around it; a day later the winner's part is gone and the earlier source has all.
TEST(SourceParts, AWinnerThatFailsKeepsItsPartWhileItIsCurrent) {
  SourceParts parts;
  const std::vector<std::string> sources{"week", "day"};
  parts.put("week", "c",
            part("w", {{kNow, kNow + 24 * kHour}, {kNow + 24 * kHour, kNow + 48 * kHour}}), kNow);
  parts.put("day", "c", part("d", {{kNow, kNow + 20 * kHour}}), kNow);
  const auto merged_at = [&](std::int64_t now) {
    std::vector<const ChannelPart*> given;
    // Sized before the loop, since the merge is given pointers to these elements; a source without
    // a current part is passed as null, so that indexes still match sources.
    std::vector<ChannelPart> unpacked(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
      given.push_back(parts.current(sources[s], "c", now, unpacked[s]) ? &unpacked[s] : nullptr);
    }
    return merge_guides(given);
  };
  // The next pass: "day" failed, "week" read again.
  const std::int64_t next = kNow + kHour;
  parts.put("week", "c",
            part("w", {{kNow, kNow + 24 * kHour}, {kNow + 24 * kHour, kNow + 48 * kHour}}), next);
  const MergedGuide kept = merged_at(next);
  // "day" covers hours 0 to 20. The programme w0 (0 to 24) overlaps it and is left out, while w1
  // (24 to 48) lies after it and is added, which makes the 24 filled hours.
  EXPECT_EQ(kept.winner, 1U);
  EXPECT_NE(kept.json.find("d0"), std::string::npos);
  EXPECT_NE(kept.json.find("w1"), std::string::npos);
  EXPECT_EQ(kept.json.find("w0"), std::string::npos);
  EXPECT_EQ(kept.filled_seconds[0], 24 * kHour);
  // The winner's part ended: the earlier source alone.
  const MergedGuide alone = merged_at(kNow + 20 * kHour);
  // "day" stops exactly at this time, so it is no longer held, and "week" passes through the merge
  // with its JSON unchanged.
  EXPECT_EQ(alone.winner, 0U);
  EXPECT_EQ(alone.json, held(parts, "week", "c", kNow + 20 * kHour)->json);
}

}  // namespace
}  // namespace epg::guide
