// Mapped channels in the channel phase: read from another guide id, moved by a shift, with
// several listed channels served by the one parse of a file.
#include "epg/guide/channel_map.hpp"

#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/directory.hpp"
#include "epg/guide/channel_phase.hpp"
#include "epg/guide/xmltv_reader.hpp"
#include "support/test_support.hpp"

namespace epg::guide {
namespace {

using test_support::TempDir;
using test_support::write_file;
using ::testing::ElementsAre;

class ValueStore : public Store {
 public:
  void set(std::string_view key, std::string_view value, std::optional<long long>) override {
    values[std::string(key)] = std::string(value);
  }
  std::map<std::string, std::string> values;
};

LookedUp ok(const std::string& value) { return LookedUp{value, nullptr}; }

ChannelRecord channel(const std::string& tvgid, const std::string& id) {
  return ChannelRecord{ok(tvgid), ok(id), ok(id), id};
}

std::string programme(const std::string& channel, const std::string& title,
                      const std::string& start, const std::string& stop) {
  return "<programme channel=\"" + channel + "\" start=\"" + start + "\" stop=\"" + stop +
         "\"><title>" + title + "</title></programme>\n";
}

std::string guide(const std::string& programmes) {
  return "<?xml version=\"1.0\"?>\n<tv>\n" + programmes + "</tv>\n";
}

// The stored JSON of one programme record with these UTC times.
std::string record(const std::string& title, const std::string& start, const std::string& stop) {
  return R"({"title": ")" + title + R"(", "subtitle": "", "start": ")" + start + R"(", "stop": ")" +
         stop + R"(", "desc": "", "category": "", "rating": ""})";
}

class ChannelMapPhaseTest : public ::testing::Test {
 protected:
  ChannelMapPhaseTest() : dir_(Directory::open(tmp_.dir())) {
    options_.work_dir = dir_.ref();
    options_.channel_map = &map_;
    options_.outcomes = &outcomes_;
    options_.channel_ids = &ids_;
  }
  void write(const std::string& name, const std::string& content) {
    write_file(tmp_ / name, content);
  }
  void run(const std::vector<ChannelRecord>& channels) {
    run_channel_phase(channels, store_, host_, options_);
  }
  const std::string& stored(const std::string& id) { return store_.values.at("guide:" + id); }

  TempDir tmp_;
  Directory dir_;
  test_support::RecordingHost host_;
  ValueStore store_;
  ChannelMap map_;
  std::vector<ChannelOutcome> outcomes_;
  std::unordered_set<std::string> ids_;
  ChannelPhaseOptions options_;
};

// The guide's own offsets change from +0000 to +0100 (the end of March): a shift moves the UTC
// instants, so the hour the clocks skip neither doubles nor vanishes.
const std::string kAcrossDst =
    guide(programme("bbcone.uk", "Late", "20210328003000 +0000", "20210328020000 +0100") +
          programme("other.uk", "Other", "20210328010000 +0000", "20210328020000 +0000") +
          programme("bbcone.uk", "Early", "20210328020000 +0100", "20210328033000 +0100"));

TEST_F(ChannelMapPhaseTest, ServesSeveralListedChannelsAndShiftsFromOneParse) {
  write("guide.xml", kAcrossDst);
  map_ = ChannelMap({{"BBC1.uk", {"bbcone.uk", 0}},
                     {"BBC1plus1.uk", {"bbcone.uk", 60}},
                     {"BBC1plus1b.uk", {"bbcone.uk", 60}},
                     {"BBC1early.uk", {"bbcone.uk", -90}}});
  run({channel("bbcone.uk", "own"), channel("BBC1.uk", "plain"), channel("BBC1plus1.uk", "plus1"),
       channel("BBC1plus1b.uk", "plus1b"), channel("BBC1early.uk", "early")});
  const int one_parse = host_.interrupt_checks;

  const std::string unshifted = "[" + record("Late", "2021-03-28 00:30:00", "2021-03-28 01:00:00") +
                                ", " +
                                record("Early", "2021-03-28 01:00:00", "2021-03-28 02:30:00") + "]";
  EXPECT_EQ(stored("own"), unshifted);
  EXPECT_EQ(stored("plain"), unshifted);
  const std::string later = "[" + record("Late", "2021-03-28 01:30:00", "2021-03-28 02:00:00") +
                            ", " + record("Early", "2021-03-28 02:00:00", "2021-03-28 03:30:00") +
                            "]";
  EXPECT_EQ(stored("plus1"), later);
  EXPECT_EQ(stored("plus1b"), later);
  EXPECT_EQ(stored("early"),
            "[" + record("Late", "2021-03-27 23:00:00", "2021-03-27 23:30:00") + ", " +
                record("Early", "2021-03-27 23:30:00", "2021-03-28 01:00:00") + "]");
  // The records and the outcomes are the listed channels' own; the end moves with the shift.
  EXPECT_THAT(host_.logs, ::testing::Contains("programme found: BBC1plus1.uk"));
  EXPECT_THAT(host_.logs, ::testing::Contains("programme found: BBC1.uk"));
  ASSERT_EQ(outcomes_.size(), 5U);
  ASSERT_TRUE(outcomes_[0].guide_end && outcomes_[2].guide_end && outcomes_[4].guide_end);
  EXPECT_EQ(*outcomes_[2].guide_end - *outcomes_[0].guide_end, 3600);
  EXPECT_EQ(*outcomes_[4].guide_end - *outcomes_[0].guide_end, -5400);
  EXPECT_EQ(outcomes_[2].tvgid, "BBC1plus1.uk");
  EXPECT_EQ(ids_, (std::unordered_set<std::string>{"bbcone.uk", "other.uk"}));

  // Without a channel of its own id, the shifted ones still take a single parse.
  host_.interrupt_checks = 0;
  host_.logs.clear();
  ids_.clear();
  run({channel("BBC1plus1.uk", "plus1"), channel("BBC1early.uk", "early")});
  EXPECT_EQ(host_.interrupt_checks, one_parse);
  EXPECT_EQ(stored("plus1"), later);
  EXPECT_THAT(host_.logs,
              ElementsAre("programme found: BBC1plus1.uk", "programme found: BBC1plus1.uk",
                          "programme found: BBC1early.uk", "programme found: BBC1early.uk"));
  EXPECT_EQ(ids_, (std::unordered_set<std::string>{"bbcone.uk", "other.uk"}));
}

// Mending works on the shifted instants: an overlap cut in a +1 channel is cut at its own
// (shifted) next start.
TEST_F(ChannelMapPhaseTest, MendsAShiftedGuideAtItsShiftedTimes) {
  write("guide.xml",
        guide(programme("bbcone.uk", "A", "20210501200000 +0000", "20210501213000 +0000") +
              programme("bbcone.uk", "B", "20210501210000 +0000", "20210501220000 +0000")));
  map_ = ChannelMap({{"BBC1plus1.uk", {"bbcone.uk", 60}}});
  options_.mend_programmes = true;
  run({channel("bbcone.uk", "own"), channel("BBC1plus1.uk", "plus1")});
  EXPECT_EQ(stored("own"), "[" + record("A", "2021-05-01 20:00:00", "2021-05-01 21:00:00") + ", " +
                               record("B", "2021-05-01 21:00:00", "2021-05-01 22:00:00") + "]");
  EXPECT_EQ(stored("plus1"), "[" + record("A", "2021-05-01 21:00:00", "2021-05-01 22:00:00") +
                                 ", " + record("B", "2021-05-01 22:00:00", "2021-05-01 23:00:00") +
                                 "]");
}

class RecordingSink : public ProgrammeSink {
 public:
  void take(const std::string& tvgid, ChannelProgrammes& programmes) override {
    taken[tvgid].push_back(programmes.json);
  }
  std::map<std::string, std::vector<std::string>> taken;
};

// With a sink (fill_gaps), every listed channel that reads a guide is handed its programmes
// once, under its own tvgid, however many listed channels read the same id.
TEST_F(ChannelMapPhaseTest, HandsEveryListedChannelItsProgrammesOnce) {
  write("guide.xml",
        guide(programme("bbcone.uk", "A", "20210501200000 +0000", "20210501210000 +0000")));
  map_ = ChannelMap({{"BBC1.uk", {"bbcone.uk", 0}},
                     {"BBC1b.uk", {"bbcone.uk", 0}},
                     {"BBC1plus1.uk", {"bbcone.uk", 60}}});
  RecordingSink sink;
  options_.programmes_to = &sink;
  run({channel("BBC1.uk", "a"), channel("bbcone.uk", "own"), channel("BBC1b.uk", "b"),
       channel("BBC1.uk", "a2"), channel("BBC1plus1.uk", "plus1")});
  const std::string plain = "[" + record("A", "2021-05-01 20:00:00", "2021-05-01 21:00:00") + "]";
  const std::string later = "[" + record("A", "2021-05-01 21:00:00", "2021-05-01 22:00:00") + "]";
  using Taken = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(sink.taken, (Taken{{"BBC1.uk", {plain}},
                               {"BBC1b.uk", {plain}},
                               {"bbcone.uk", {plain}},
                               {"BBC1plus1.uk", {later}}}));
  EXPECT_TRUE(store_.values.empty());
}

// Takes what it is handed by moving from it, as it may.
class MovingSink : public ProgrammeSink {
 public:
  void take(const std::string& tvgid, ChannelProgrammes& programmes) override {
    taken[tvgid].push_back(std::move(programmes.json));
  }
  std::map<std::string, std::vector<std::string>> taken;
};

// Channels the guide names no programme of are each handed a guide without programmes, also
// when several of them, mapped or not, read the same file and the sink moves from each.
TEST_F(ChannelMapPhaseTest, HandsEveryChannelWithoutProgrammesAnEmptyGuide) {
  write("guide.xml",
        guide(programme("other.uk", "A", "20210501200000 +0000", "20210501210000 +0000")));
  map_ = ChannelMap({{"BBC1.uk", {"bbcone.uk", 0}}});
  MovingSink sink;
  options_.programmes_to = &sink;
  run({channel("none.uk", "a"), channel("BBC1.uk", "b"), channel("also.uk", "c")});
  using Taken = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(sink.taken, (Taken{{"BBC1.uk", {"[]"}}, {"also.uk", {"[]"}}, {"none.uk", {"[]"}}}));
}

TEST_F(ChannelMapPhaseTest, ReadsTheFileOfTheMappedId) {
  // Per-channel files: bbcone.uk's file is bbconeuk.xml; nothing of BBC1.uk's own name exists.
  write("bbconeuk.xml",
        guide(programme("bbcone.uk", "Own file", "20210501200000 +0000", "20210501210000 +0000")));
  write("BBC1uk.xml",
        guide(programme("BBC1.uk", "Wrong", "20210501200000 +0000", "20210501210000 +0000")));
  map_ = ChannelMap({{"BBC1.uk", {"bbcone.uk", 0}}, {"BBC1plus1.uk", {"bbcone.uk", 60}}});
  run({channel("BBC1.uk", "plain"), channel("BBC1plus1.uk", "plus1")});
  EXPECT_EQ(stored("plain"),
            "[" + record("Own file", "2021-05-01 20:00:00", "2021-05-01 21:00:00") + "]");
  EXPECT_EQ(stored("plus1"),
            "[" + record("Own file", "2021-05-01 21:00:00", "2021-05-01 22:00:00") + "]");
  EXPECT_TRUE(host_.lines.empty());
}

TEST_F(ChannelMapPhaseTest, FailuresNameTheListedChannel) {
  // A bad time fails every channel read from that id; a shift beyond the year 9999 fails only
  // the shifted one; an id no file carries gives [].
  write("guide.xml",
        guide(programme("bad", "X", "2021", "junk") +
              programme("end", "Last", "99991231230000 +0000", "99991231233000 +0000")));
  map_ = ChannelMap({{"A", {"bad", 0}},
                     {"B", {"bad", 30}},
                     {"C", {"end", 0}},
                     {"D", {"end", 60}},
                     {"E", {"nowhere", 60}}});
  run({channel("A", "a"), channel("B", "b"), channel("C", "c"), channel("D", "d"),
       channel("E", "e")});
  ASSERT_EQ(host_.lines.size(), 6U);
  EXPECT_EQ(host_.lines[1], "fail getting EPG for: a");
  EXPECT_EQ(host_.lines[2], host_.lines[0]);
  EXPECT_EQ(host_.lines[3], "fail getting EPG for: b");
  EXPECT_THAT(host_.lines[4], ::testing::HasSubstr("moved outside the years 1 to 9999"));
  EXPECT_EQ(host_.lines[5], "fail getting EPG for: d");
  EXPECT_EQ(stored("c"), "[" + record("Last", "9999-12-31 23:00:00", "9999-12-31 23:30:00") + "]");
  EXPECT_EQ(stored("e"), "[]");
  EXPECT_EQ(store_.values.count("guide:d"), 0U);
}

TEST(ShiftedReadTest, AProgrammeWithoutAChannelFailsEveryRequest) {
  const TempDir tmp;
  write_file(tmp / "guide.xml",
             guide(programme("a", "A", "20210501200000 +0000", "20210501210000 +0000") +
                   "<programme start=\"20210501200000 +0000\"><title>?</title></programme>\n" +
                   programme("b", "B", "20210501200000 +0000", "20210501210000 +0000")));
  const FileProgrammes result =
      read_programmes(tmp / "guide.xml", {"a"}, {}, nullptr, {{"a", 60}, {"b", 30}, {"a", -60}});
  ASSERT_EQ(result.shifted.size(), 3U);
  const ChannelProgrammes& plain = result.channels.at("a");
  ASSERT_TRUE(plain.error);
  EXPECT_THAT(*plain.error, ::testing::HasSubstr("without a channel attribute"));
  for (const ChannelProgrammes& shifted : result.shifted) EXPECT_EQ(shifted.error, plain.error);
  EXPECT_EQ(plain.found, 1U);
  EXPECT_EQ(result.shifted[0].found, 1U);
  EXPECT_EQ(result.shifted[1].found, 0U);  // b's programme comes after: never reached
  EXPECT_EQ(result.shifted[2].found, 1U);
}

TEST(ChannelMapTest, OperatorEntriesWinAndUnusedOnesAreNamed) {
  ChannelMap map({{"A", {"a", 0}}, {"Z", {"z", 0}}, {"B", {"b", 0}}});
  map.set_automatic({{"A", {"auto-a", 0}}, {"C", {"c", 0}}});
  ASSERT_NE(map.find("A"), nullptr);
  EXPECT_EQ(map.find("A")->guide, "a");
  ASSERT_NE(map.find("C"), nullptr);
  EXPECT_EQ(map.find("C")->guide, "c");
  EXPECT_EQ(map.find("D"), nullptr);
  EXPECT_EQ(map.automatic().size(), 1U);
  EXPECT_THAT(map.unused({"A", "C", "X"}), ElementsAre("B", "Z"));
}

}  // namespace
}  // namespace epg::guide
