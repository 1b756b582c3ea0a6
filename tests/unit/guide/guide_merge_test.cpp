// merge_guides over parts read from real XMLTV files.
#include "epg/guide/guide_merge.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace epg::guide {
namespace {

using test_support::case_name;
using test_support::TempDir;
using test_support::write_file;

// One programme of channel "c" on 5 January 2027: its name (the title's first word) and its
// times as "hh:mm" in UTC ("" for a blank stop). Every title holds quotes and the text of a
// member, so that a rewritten time must be found past an escaped one.
struct Programme {
  // One word without a blank, since summary() reads the name up to the first blank of the title.
  std::string name;
  std::string start;
  // Blank gives stop="" in the XML, which stands for a programme that names no end.
  std::string stop;
};

// "10:05" becomes "20270105100500 +0000": substr(3, 2) steps over the colon, and the seconds are
// 00. A blank time stays blank.
std::string xmltv_time(const std::string& t) {
  if (t.empty()) return "";
  return "20270105" + t.substr(0, 2) + t.substr(3, 2) + "00 +0000";
}

// Writes the programmes as XMLTV and reads them back with the real reader, so a part holds the
// JSON text that merge_guides gets to work on. The programmes keep the order given, even out of
// order or overlapping.
ChannelPart read_part(const std::vector<Programme>& programmes) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
  for (const Programme& p : programmes) {
    body += "<programme channel=\"c\" start=\"" + xmltv_time(p.start) + "\" stop=\"" +
            xmltv_time(p.stop) + "\"><title>" + p.name +
            " &quot;, &quot;start&quot;: &quot;x</title><desc>d</desc></programme>\n";
  }
  body += "</tv>\n";
  const TempDir tmp;
  const std::string path = tmp / "guide.xml";
  write_file(path, body);
  FileProgrammes file = read_programmes(path, {"c"}, [] {});
  EXPECT_FALSE(file.error);
  // at() throws if the reader has no entry for "c". Cases that pass no programmes at all therefore
  // also rely on a channel that was asked for being present with nothing in it.
  ChannelProgrammes channel = std::move(file.channels.at("c"));
  EXPECT_FALSE(channel.error) << *channel.error;
  return channel_part(std::move(channel));
}

// The value of member `name` (a string) in object, past any escaped quote.
std::string member(std::string_view object, const std::string& name) {
  // In the JSON the title's own quotes carry a backslash, so its text reads , \"start\": \"x and
  // cannot match this key, which needs the bare quote right after the blank. Only the real member
  // matches.
  const std::string key = ", \"" + name + "\": \"";
  const std::size_t at = object.find(key);
  // "?" keeps a missing member apart from one whose value is empty.
  if (at == std::string_view::npos) return "?";
  const std::size_t begin = at + key.size();
  return std::string(object.substr(begin, object.find('"', begin) - begin));
}

// The merged guide as "name start-stop" per programme, times as hh:mm.
std::vector<std::string> summary(const std::string& json) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The marker is 11 characters long, hence the + 11 that finds the name behind it. An object is
  // taken to end at the first closing brace, which holds while no title or description contains
  // one.
  while ((at = json.find("{\"title\": \"", at)) != std::string::npos) {
    const std::size_t name = at + 11;
    const std::size_t end = json.find('}', at);
    const std::string_view object = std::string_view(json).substr(at, end - at);
    const std::string start = member(object, "start");
    const std::string stop = member(object, "stop");
    // A time of 19 characters has its hh:mm at positions 11 to 15. Other values are shown as they
    // are, so an empty stop gives "l1 08:00-" and a missing one "l1 08:00-?".
    out.push_back(json.substr(name, json.find(' ', name) - name) + " " +
                  (start.size() == 19 ? start.substr(11, 5) : start) + "-" +
                  (stop.size() == 19 ? stop.substr(11, 5) : stop));
    at = end;
  }
  return out;
}

// The last source with programmes is the winner. Both merged and filled_minutes state the full
// result: merged in the order of the output, filled_minutes with one number per source, 0 for the
// winner.
struct MergeCase {
  const char* name;
  std::vector<std::vector<Programme>> sources;  // in the order of epg.yml
  std::vector<std::string> merged;
  std::vector<std::int64_t> filled_minutes;
};

class MergeTest : public testing::TestWithParam<MergeCase> {};

// Checks one row of the table below from XML to merged JSON, then checks that the winner's objects
// came through unchanged.
TEST_P(MergeTest, KeepsTheWinnerAndFillsOnlyFreeTime) {
  const MergeCase& c = GetParam();
  std::vector<ChannelPart> parts;
  for (const auto& source : c.sources) parts.push_back(read_part(source));
  // The pointers are taken in a second loop, once parts has stopped growing. A push_back after
  // taking them could move the elements and leave them dangling.
  std::vector<const ChannelPart*> given;
  for (const ChannelPart& part : parts) given.push_back(&part);
  const MergedGuide merged = merge_guides(given);
  EXPECT_EQ(summary(merged.json), c.merged);
  EXPECT_EQ(merged.programmes, c.merged.size());
  std::vector<std::int64_t> filled;
  for (const std::int64_t s : merged.filled_seconds) filled.push_back(s / 60);
  EXPECT_EQ(filled, c.filled_minutes);
  // An ASSERT, because the index is dereferenced next.
  ASSERT_TRUE(merged.winner);
  // Every programme of the winner is in the guide, byte for byte.
  const ChannelPart& winner = parts[*merged.winner];
  for (std::size_t i = 0; i < winner.size(); ++i) {
    EXPECT_NE(merged.json.find(winner.object(i)), std::string::npos) << winner.object(i);
  }
}

// A small overlap is cut: l1 08:00-10:05 against w1 at 10:00 becomes 08:00-10:00. A large one
// drops the programme: l1 08:00-10:30 goes entirely, and 08:00-10:00 stays empty. Without a stop a
// programme lasts to the next start of its source, and the last counts 0 minutes; a stop is
// written only where one is cut, so l2 09:00 (next at 10:05) ends at 10:00 while l1 keeps its
// blank. Between fillers the later source goes first: b1 takes 11:00-12:00 and a3 is left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTest,
    testing::ValuesIn(std::vector<MergeCase>{
        {"WinnerAloneWhenEarlierHasNothing",
         {{}, {{"w1", "10:00", "11:00"}, {"w2", "11:00", "12:00"}}},
         {"w1 10:00-11:00", "w2 11:00-12:00"},
         {0, 0}},
        {"LaterSourcesWithoutProgrammesPlayNoPart",
         {{{"w1", "10:00", "11:00"}}, {}},
         {"w1 10:00-11:00"},
         {0, 0}},
        {"HeadHoleAndTailFilled",
         {{{"l1", "08:00", "09:00"},
           {"l2", "09:00", "10:00"},
           {"l3", "11:00", "12:00"},
           {"l4", "13:00", "14:00"},
           {"l5", "14:00", "15:00"}},
          {{"w1", "10:00", "11:00"}, {"w2", "12:00", "13:00"}}},
         {"l1 08:00-09:00", "l2 09:00-10:00", "w1 10:00-11:00", "l3 11:00-12:00", "w2 12:00-13:00",
          "l4 13:00-14:00", "l5 14:00-15:00"},
         {300, 0}},
        {"FiveMinutesAcrossASeamAreCut",
         {{{"l1", "08:00", "10:05"}, {"l2", "10:55", "12:00"}, {"l3", "12:58", "13:20"}},
          {{"w1", "10:00", "11:00"}, {"w2", "12:00", "13:00"}}},
         {"l1 08:00-10:00", "w1 10:00-11:00", "l2 11:00-12:00", "w2 12:00-13:00", "l3 13:00-13:20"},
         {120 + 60 + 20, 0}},
        {"CutAtBothEndsIntoAHole",
         {{{"l1", "10:55", "12:05"}}, {{"w1", "10:00", "11:00"}, {"w2", "12:00", "13:00"}}},
         {"w1 10:00-11:00", "l1 11:00-12:00", "w2 12:00-13:00"},
         {60, 0}},
        {"ThirtyMinutesAcrossASeamAreLeftOut",
         {{{"l1", "08:00", "10:30"}, {"l2", "10:30", "12:00"}, {"l3", "12:00", "13:00"}},
          {{"w1", "10:00", "11:00"}}},
         {"w1 10:00-11:00", "l3 12:00-13:00"},
         {60, 0}},
        {"CoveredInTheMiddleIsLeftOut",
         {{{"l1", "09:55", "10:35"}, {"l2", "10:00", "10:30"}}, {{"w1", "10:00", "10:30"}}},
         {"w1 10:00-10:30"},
         {0, 0}},
        {"WithoutStopsEndAtTheNextStart",
         {{{"l1", "08:00", ""},
           {"l2", "09:00", ""},
           {"l3", "10:05", ""},
           {"l4", "10:58", ""},
           {"l5", "12:00", ""},
           {"l6", "13:00", ""}},
          {{"w1", "10:00", "11:00"}}},
         {"l1 08:00-", "l2 09:00-10:00", "w1 10:00-11:00", "l4 11:00-12:00", "l5 12:00-",
          "l6 13:00-"},
         {60 + 60 + 60 + 60, 0}},
        {"TheLastWithoutAStopOnlyInFreeTime",
         {{{"l1", "10:30", ""}}, {{"w1", "10:00", "11:00"}}},
         {"w1 10:00-11:00"},
         {0, 0}},
        {"TheMiddleSourceFillsWhatTheFirstCannot",
         {{{"a1", "08:00", "09:00"},
           {"a2", "09:00", "10:00"},
           {"a3", "11:00", "12:00"},
           {"a4", "13:00", "14:00"}},
          {{"b1", "11:00", "12:00"}, {"b2", "12:00", "13:00"}},
          {{"c1", "10:00", "11:00"}}},
         {"a1 08:00-09:00", "a2 09:00-10:00", "c1 10:00-11:00", "b1 11:00-12:00", "b2 12:00-13:00",
          "a4 13:00-14:00"},
         {180, 120, 0}},
        {"TheWinnerIsNotCutWhereItOverlapsItself",
         {{{"l1", "09:00", "10:00"}, {"l2", "11:10", "12:00"}},
          {{"w2", "11:00", "12:00"}, {"w1", "10:00", "11:30"}}},
         {"l1 09:00-10:00", "w1 10:00-11:30", "w2 11:00-12:00"},
         {60, 0}},
    }),
    case_name);

TEST(MergeGuides, NothingAddedIsTheWinnersTextExactly) {
  // Out of order and overlapping: stored as the source has it.
  const ChannelPart winner =
      read_part({{"w2", "11:00", "12:00"}, {"w1", "10:00", "11:30"}, {"w3", "12:00", ""}});
  // Lies wholly inside w1 (10:00-11:30), so it adds nothing and the output has to equal the
  // winner's own text, order included.
  const ChannelPart earlier = read_part({{"l1", "10:30", "11:00"}});
  const MergedGuide merged = merge_guides({&earlier, nullptr, &winner});
  EXPECT_EQ(merged.json, winner.json);
  // The index counts all pointers given, the null one too, so it can be used on the caller's list
  // directly.
  EXPECT_EQ(merged.winner, 2U);
  EXPECT_EQ(merged.guide_end, winner.guide_end);
  EXPECT_EQ(merged.programmes, 3U);
}

TEST(MergeGuides, NoProgrammesAnywhereIsAnEmptyGuide) {
  const ChannelPart empty = read_part({});
  const MergedGuide merged = merge_guides({&empty, nullptr});
  EXPECT_EQ(merged.json, "[]");
  EXPECT_FALSE(merged.winner);
  EXPECT_FALSE(merged.guide_end);
  // One entry per pointer given, even when it is null or its part is empty.
  EXPECT_EQ(merged.filled_seconds, (std::vector<std::int64_t>{0, 0}));
}

// l1 starts five minutes before w1 ends and is cut to 11:05. l2 has no stop and nothing after it,
// so it sets the end of the guide by its start alone.
TEST(MergeGuides, TheGuideEndsWithItsLatestProgramme) {
  const ChannelPart earlier = read_part({{"l1", "11:00", "18:00"}, {"l2", "20:00", ""}});
  const ChannelPart winner = read_part({{"w1", "10:00", "11:05"}});
  const MergedGuide merged = merge_guides({&earlier, &winner});
  EXPECT_EQ(summary(merged.json),
            (std::vector<std::string>{"w1 10:00-11:05", "l1 11:05-18:00", "l2 20:00-"}));
  // 2027-01-05 20:00:00 UTC: the start of the last, which has no stop.
  EXPECT_EQ(merged.guide_end, 1799179200);
  // 10:00-11:05 and 11:05-18:00 make 65 + 415 = 480 minutes. The gap up to 20:00 is not covered,
  // and l2 without a stop adds nothing.
  EXPECT_EQ(merged.covered_seconds, 8 * 3600);
}

}  // namespace
}  // namespace epg::guide
