// FillGaps as the channel phase's ProgrammeSink over real guide files, then its merged writes.
#include "epg/service/fill_gaps.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "epg/core/directory.hpp"
#include "support/test_support.hpp"

namespace epg {
namespace {

using test_support::RecordingHost;
using test_support::TempDir;
using test_support::write_file;

constexpr std::int64_t kNow = 1799150400;  // 2027-01-05 12:00:00 UTC

class MapStore : public Store {
 public:
  void set(std::string_view key, std::string_view value, std::optional<long long>) override {
    if (refused.count(std::string(key)) != 0) throw StoreError("refused " + std::string(key));
    values[std::string(key)] = std::string(value);
    ++sets;
  }
  std::map<std::string, std::string> values;
  std::set<std::string> refused;
  int sets = 0;
};

guide::ChannelRecord channel(const std::string& tvgid, const std::string& uid) {
  return guide::ChannelRecord{{tvgid, nullptr}, {uid, nullptr}, {"i" + uid, nullptr}, "i" + uid};
}

// Hourly programmes of channel c from hour `from` to hour `to` of 5 January 2027.
std::string programmes(const std::string& c, int from, int to, const std::string& title) {
  std::string body;
  for (int h = from; h < to; ++h) {
    char start[32];
    char stop[32];
    std::snprintf(start, sizeof start, "20270105%02d0000 +0000", h);
    std::snprintf(stop, sizeof stop, "20270105%02d0000 +0000", h + 1);
    body += "<programme channel=\"" + c + "\" start=\"" + start + "\" stop=\"" + stop +
            "\"><title>" + title + std::to_string(h) + "</title></programme>\n";
  }
  return body;
}

std::string guide_of(const std::string& c, int from, int to, const std::string& title) {
  return "<?xml version=\"1.0\"?>\n<tv>\n" + programmes(c, from, to, title) + "</tv>\n";
}

class FillGapsTest : public ::testing::Test {
 protected:
  // One source's channel phase over its guide.xml, into the fill.
  void read_source(const std::string& source, const std::string& guide) {
    const TempDir tmp;
    write_file(tmp / "guide.xml", guide);
    const Directory dir = Directory::open(tmp.dir());
    guide::ChannelPhaseOptions options;
    options.work_dir = dir.ref();
    options.programmes_to = &fill_;
    guide::ChannelPhaseCounts counts;
    options.counts = &counts;
    fill_.begin_source(source, kNow);
    guide::run_channel_phase(records_, store_, host_, options);
    stored_ += counts.stored;
  }
  void write(bool all) { fill_.write(records_, sources_, all, store_, host_, held_, kNow); }

  std::vector<std::string> sources_{"week", "day"};
  std::vector<guide::ChannelRecord> records_{channel("a", "1"), channel("b", "2"),
                                             channel("none", "3")};
  FillGaps fill_;
  MapStore store_;
  RecordingHost host_;
  guide::HeldGuides held_;
  std::size_t stored_ = 0;
};

TEST_F(FillGapsTest, NothingIsStoredUntilTheMergedGuidesAreWrittenOnce) {
  held_.begin_pass(kNow);
  fill_.begin_pass();
  read_source("week",
              "<tv>" + programmes("a", 12, 20, "W") + programmes("b", 12, 14, "V") + "</tv>");
  read_source("day", guide_of("a", 12, 14, "D"));
  EXPECT_EQ(store_.sets, 0);
  EXPECT_EQ(stored_, 3U);  // counted per source as stored guides
  EXPECT_EQ(host_.logs.size(), 8U + 2U + 2U);
  write(/*all=*/true);
  // a: the day's two hours, then the week's six; b: the week alone; "none": every source read
  // it without programmes, so [] under both keys.
  EXPECT_EQ(store_.sets, 6);
  const std::string a = store_.values.at("guide:1");
  EXPECT_EQ(a, store_.values.at("guide:i1"));
  EXPECT_LT(a.find("D13"), a.find("W14"));
  EXPECT_EQ(a.find("W13"), std::string::npos);
  EXPECT_NE(store_.values.at("guide:2").find("V13"), std::string::npos);
  EXPECT_EQ(store_.values.at("guide:3"), "[]");
  EXPECT_EQ(held_.guides().at("guide:1").source, "day");
  EXPECT_EQ(held_.guides().at("guide:2").source, "week");
  EXPECT_EQ(fill_.figures().channels_filled, 1U);
  EXPECT_EQ(fill_.figures().filled_seconds, (std::vector<std::int64_t>{6 * 3600, 0}));
}

TEST_F(FillGapsTest, AFailedSourceKeepsItsPartAndARetryRewritesWhatItRead) {
  held_.begin_pass(kNow);
  fill_.begin_pass();
  read_source("week", guide_of("a", 12, 20, "W"));
  read_source("day", guide_of("a", 12, 14, "D"));
  write(true);
  // The next pass: the day's source fails (no phase), the week's is read again.
  held_.begin_pass(kNow);
  fill_.begin_pass();
  store_.values.clear();
  read_source("week", guide_of("a", 12, 20, "W"));
  write(true);
  EXPECT_NE(store_.values.at("guide:1").find("D12"), std::string::npos);
  EXPECT_NE(store_.values.at("guide:1").find("W19"), std::string::npos);
  // b and "none": the week read them without programmes, [] again.
  EXPECT_EQ(store_.values.at("guide:3"), "[]");
  EXPECT_EQ(store_.values.at("guide:2"), "[]");
  // A retry of the day's source rewrites only the channels it read.
  store_.values.clear();
  records_ = {channel("a", "1"), channel("b", "2")};
  EXPECT_FALSE(fill_.changed());
  read_source("day", guide_of("a", 12, 16, "E"));
  write(/*all=*/false);
  EXPECT_EQ(store_.values.size(), 4U);  // a and b were both read by the retry
  EXPECT_NE(store_.values.at("guide:1").find("E15"), std::string::npos);
  EXPECT_EQ(store_.values.at("guide:1").find("W15"), std::string::npos);
}

TEST_F(FillGapsTest, AChannelNoSourceReadInThePassIsLeftAlone) {
  held_.begin_pass(kNow);
  fill_.begin_pass();
  read_source("day", guide_of("a", 12, 14, "D"));
  write(true);
  store_.values.clear();
  held_.begin_pass(kNow + 60);
  fill_.begin_pass();
  write(true);  // every source failed
  EXPECT_TRUE(store_.values.empty());
}

TEST_F(FillGapsTest, AnEmptyGuideNeverReplacesAMergedOneThatIsCurrent) {
  held_.begin_pass(kNow);
  fill_.begin_pass();
  read_source("week", guide_of("a", 12, 20, "W"));
  write(true);
  const std::string stored = store_.values.at("guide:1");
  held_.begin_pass(kNow + 60);
  fill_.begin_pass();
  read_source("week", guide_of("x", 12, 20, "X"));
  read_source("day", guide_of("x", 12, 20, "X"));
  write(true);
  // The week's part is held while current, so the merged guide is written again, the same.
  EXPECT_EQ(store_.values.at("guide:1"), stored);
}

TEST_F(FillGapsTest, AKeyTheStoreRefusesPrintsTheChannelsFailure) {
  held_.begin_pass(kNow);
  fill_.begin_pass();
  store_.refused = {"guide:i1"};
  read_source("day", guide_of("a", 12, 14, "D"));
  write(true);
  EXPECT_EQ(host_.lines,
            (std::vector<std::string>{"refused guide:i1", "fail getting EPG for: i1"}));
  EXPECT_EQ(held_.guides().count("guide:1"), 1U);
  EXPECT_EQ(held_.guides().count("guide:i1"), 0U);
}

}  // namespace
}  // namespace epg
