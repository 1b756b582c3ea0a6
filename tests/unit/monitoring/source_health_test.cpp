// Stale and shrunk sources across passes, on a clock the test moves: one warning at each change,
// none while a source stays as it is.
#include "epg/monitoring/source_health.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/directory.hpp"
#include "support/test_support.hpp"

namespace epg::monitoring {
namespace {

using test_support::case_name;
using ::testing::ElementsAreArray;

constexpr std::int64_t kStart = 1767225600;  // 2026-01-01 00:00 UTC
constexpr std::int64_t kHour = 3600;
constexpr const char* kSource = "http://guides.example/all.xml.gz";

// `passes` hourly passes of the source; all expected warnings of the group in `warnings`.
struct Step {
  int passes = 1;
  bool ok = true;
  // The latest end in hours from kStart (fixed for the group), or, with ahead, hours ahead of
  // each pass's own clock (an end that moves with it). Nothing: no programmes stored.
  std::optional<std::int64_t> end_hour;
  bool ahead = false;
  std::size_t channels = 1000;
  std::size_t programmes = 168000;
  std::vector<std::string> warnings;
  bool stale = false;
  bool shrunk = false;
};

Step ahead(std::int64_t hours, std::vector<std::string> warnings = {}, bool stale = false,
           int passes = 1) {
  Step s;
  s.end_hour = hours;
  s.ahead = true;
  s.warnings = std::move(warnings);
  s.stale = stale;
  s.passes = passes;
  return s;
}

Step fixed_end(std::int64_t end_hour, int passes, std::vector<std::string> warnings = {},
               bool stale = false) {
  Step s;
  s.end_hour = end_hour;
  s.passes = passes;
  s.warnings = std::move(warnings);
  s.stale = stale;
  return s;
}

Step failed(int passes = 1, bool stale = false, bool shrunk = false) {
  Step s;
  s.ok = false;
  s.passes = passes;
  s.stale = stale;
  s.shrunk = shrunk;
  return s;
}

Step sized(std::size_t channels, std::size_t programmes, std::vector<std::string> warnings = {},
           bool shrunk = false) {
  Step s = ahead(7 * 24);
  s.channels = channels;
  s.programmes = programmes;
  s.warnings = std::move(warnings);
  s.shrunk = shrunk;
  return s;
}

struct HealthCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.name; }

class SourceHealthTest : public testing::TestWithParam<HealthCase> {};

// Runs the case's steps; with restart, every pass is judged by a tracker read back from the file
// the one before it wrote, as a service restarted between passes would.
void run_steps(const HealthCase& c, bool restart) {
  const test_support::TempDir tmp;
  const Directory dir = Directory::open(tmp.dir());
  SourceHealth health;
  std::int64_t hour = 0;
  std::size_t index = 0;
  for (const Step& step : c.steps) {
    std::vector<std::string> warnings;
    for (int i = 0; i < step.passes; ++i, ++hour) {
      if (restart) {
        health.write_file(dir.ref());
        health = SourceHealth();
        const HealthRead read = health.read_file(dir.ref());
        ASSERT_EQ(read.state, HealthRead::State::kRead);
        ASSERT_EQ(read.reason, "");
      }
      SourcePass pass;
      pass.source = kSource;
      pass.ok = step.ok;
      pass.now = kStart + hour * kHour;
      if (step.ok && step.end_hour) {
        pass.latest_end = (step.ahead ? pass.now : kStart) + *step.end_hour * kHour;
      }
      pass.channels = step.ok ? step.channels : 0;
      pass.programmes = step.ok ? step.programmes : 0;
      for (std::string& w : health.update(pass)) warnings.push_back(std::move(w));
    }
    EXPECT_THAT(warnings, ElementsAreArray(step.warnings)) << "step " << index;
    EXPECT_EQ(health.flags(kSource).stale, step.stale) << "step " << index;
    EXPECT_EQ(health.flags(kSource).shrunk, step.shrunk) << "step " << index;
    ++index;
  }
}

TEST_P(SourceHealthTest, WarnsOnceAtEachChange) { run_steps(GetParam(), false); }

// A restart neither forgets a judgement nor repeats its warning.
TEST_P(SourceHealthTest, WarnsTheSameWithARestartBeforeEveryPass) { run_steps(GetParam(), true); }

const std::string kSrc = kSource;

INSTANTIATE_TEST_SUITE_P(
    Stale, SourceHealthTest,
    testing::Values(
        HealthCase{"FreshStaysQuiet", {ahead(7 * 24, {}, false, 30)}},
        HealthCase{"ShortHorizonWarnsOnceAndRecovers",
                   {ahead(6 * 24),
                    ahead(10,
                          {kSrc + " is stale: its latest programme ends in 10 h, under 12 h "
                                  "ahead"},
                          true),
                    ahead(9, {}, true, 5),
                    ahead(5 * 24, {kSrc + " is no longer stale: its latest programme ends in "
                                          "5.0 days"}),
                    ahead(5 * 24, {}, false, 3)}},
        HealthCase{"TwelveHoursAheadIsNotStale", {ahead(12, {}, false, 3)}},
        HealthCase{"RunOutSaysAgo",
                   {ahead(-2,
                          {kSrc + " is stale: its latest programme ended 2 h ago, under "
                                  "12 h ahead"},
                          true)}},
        HealthCase{"NothingStored", {[] {
                     Step s;
                     s.warnings = {kSrc + " is stale: it stored no programmes"};
                     s.stale = true;
                     s.channels = 0;
                     s.programmes = 0;
                     return s;
                   }()}},
        // The end stays at 5 days from the start: at the 25th pass it has not moved for 24 h.
        HealthCase{"UnmovedEndForADay",
                   {fixed_end(5 * 24, 24),
                    fixed_end(5 * 24, 1,
                              {kSrc + " is stale: its latest programme end has not moved for "
                                      "1.0 days of successful passes (it ends in 4.0 days)"},
                              true),
                    fixed_end(5 * 24, 10, {}, true),
                    ahead(5 * 24, {kSrc + " is no longer stale: its latest programme ends in "
                                          "5.0 days"})}},
        // Ten failed hours in between do not count: 24 successful hours take 34.
        HealthCase{"FailedPassesDoNotCountTowardsTheDay",
                   {fixed_end(8 * 24, 5), failed(10), fixed_end(8 * 24, 19),
                    fixed_end(8 * 24, 1,
                              {kSrc + " is stale: its latest programme end has not moved for "
                                      "1.0 days of successful passes (it ends in 6.5 days)"},
                              true)}},
        // A failed pass changes no flag: the source stays stale until a good pass says not.
        HealthCase{"FailedPassKeepsTheFlag",
                   {ahead(3,
                          {kSrc + " is stale: its latest programme ends in 3 h, under 12 h "
                                  "ahead"},
                          true),
                    failed(3, true), ahead(3, {}, true),
                    ahead(48, {kSrc + " is no longer stale: its latest programme ends in "
                                      "2.0 days"})}}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Shrunk, SourceHealthTest,
    testing::Values(
        HealthCase{"SteadyStaysQuiet",
                   {sized(1000, 168000), sized(990, 167000), sized(1000, 168000)}},
        HealthCase{"FewerChannelsWarnsOnceAndRecovers",
                   {sized(1000, 168000),
                    sized(690, 160000,
                          {kSrc + " has shrunk: 690 channels with programmes, 160000 programmes "
                                  "(was 1000 channels with programmes, 168000 programmes)"},
                          true),
                    sized(690, 160000, {}, true), sized(690, 160000, {}, true),
                    sized(1000, 168000,
                          {kSrc + " is no longer shrunk: 1000 channels with programmes, 168000 "
                                  "programmes (before it shrank: 1000 channels with programmes, "
                                  "168000 programmes)"})}},
        HealthCase{"FewerProgrammes",
                   {sized(1000, 100000),
                    sized(1000, 70000,
                          {kSrc + " has shrunk: 1000 channels with programmes, 70000 programmes "
                                  "(was 1000 channels with programmes, 100000 programmes)"},
                          true)}},
        HealthCase{"JustUnderThirtyPercentIsNot",
                   {sized(1000, 100000), sized(701, 70001), sized(701, 70001)}},
        HealthCase{"FirstPassIsNeverShrunk", {sized(1, 1)}},
        // Judged against the previous successful pass: a failed one in between is skipped.
        HealthCase{"AcrossAFailedPass",
                   {sized(1000, 168000), failed(2),
                    sized(600, 100000,
                          {kSrc + " has shrunk: 600 channels with programmes, 100000 programmes "
                                  "(was 1000 channels with programmes, 168000 programmes)"},
                          true),
                    failed(1, false, true)}},
        // Back part of the way is still shrunk against the size before the drop.
        HealthCase{"PartialRecoveryStaysShrunk",
                   {sized(1000, 168000),
                    sized(500, 84000,
                          {kSrc + " has shrunk: 500 channels with programmes, 84000 programmes "
                                  "(was 1000 channels with programmes, 168000 programmes)"},
                          true),
                    sized(650, 120000, {}, true),
                    sized(750, 130000,
                          {kSrc + " is no longer shrunk: 750 channels with programmes, 130000 "
                                  "programmes (before it shrank: 1000 channels with programmes, "
                                  "168000 programmes)"})}},
        // Each pass is judged against the one before: a slow decline is no sudden shrink.
        HealthCase{"GradualDeclineIsNotAShrink",
                   {sized(1000, 100000), sized(800, 80000), sized(640, 64000), sized(512, 51200)}},
        HealthCase{"FromNothingIsNoShrink", {sized(0, 0), sized(0, 0), sized(10, 10)}}),
    case_name);

TEST(SourceHealthTest, SourcesAreJudgedApart) {
  SourceHealth health;
  const auto pass = [](const char* source, std::int64_t hours_ahead, std::size_t channels) {
    SourcePass p;
    p.source = source;
    p.ok = true;
    p.now = kStart;
    p.latest_end = kStart + hours_ahead * kHour;
    p.channels = channels;
    p.programmes = channels * 100;
    return p;
  };
  EXPECT_TRUE(health.update(pass("a", 100, 100)).empty());
  EXPECT_THAT(health.update(pass("b", 1, 100)),
              ElementsAreArray({"b is stale: its latest programme ends in 1 h, under 12 h ahead"}));
  EXPECT_THAT(health.update(pass("a", 100, 10)),
              ElementsAreArray({"a has shrunk: 10 channels with programmes, 1000 programmes (was "
                                "100 channels with programmes, 10000 programmes)"}));
  EXPECT_FALSE(health.flags("a").stale);
  EXPECT_TRUE(health.flags("a").shrunk);
  EXPECT_TRUE(health.flags("b").stale);
  EXPECT_FALSE(health.flags("b").shrunk);
  EXPECT_FALSE(health.flags("never fed").stale);
  EXPECT_FALSE(health.flags("never fed").shrunk);
}

// A file that is no file of source health is ignored whole; in one that is, a damaged line costs
// that line.
TEST(SourceHealthFileTest, CostsTheDamagedLinesOrTheFileThatIsNone) {
  const std::string header = "epg source health 1\n";
  const std::string stale = "http://a/ 100 200 0 1 10 1000 1 0\n";
  const struct {
    const char* text;
    HealthRead::State state;
    const char* reason;
    bool a_stale;
  } cases[] = {
      {"", HealthRead::State::kIgnored, "empty", false},
      {"epg held guides 1\nend 0\n", HealthRead::State::kIgnored,
       "line 1: not a file of source health", false},
      {"", HealthRead::State::kRead, "", true},  // header + stale + end 1
      {"x", HealthRead::State::kRead, "line 3: not nine fields", true},
      {"http://b/ 100 200 0 1 10 1000 2 0", HealthRead::State::kRead, "line 3: bad flag", true},
      {"http://b/ -5 200 0 1 10 1000 1 0", HealthRead::State::kRead, "line 3: bad time", true},
      {"http://b/ 100 200 0 1 -10 1000 1 0", HealthRead::State::kRead, "line 3: bad number", true},
      {"http://a/ 100 200 0 1 10 1000 0 0", HealthRead::State::kRead, "line 3: source repeated",
       true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const test_support::TempDir tmp;
    std::string text = c.text;
    if (i >= 2) {
      text = header + stale + (i == 2 ? "" : std::string(c.text) + "\n") + "end " +
             (i == 2 ? "1" : "2") + "\n";
    }
    test_support::write_file(tmp / "source-health.txt", text);
    SourceHealth health;
    const HealthRead read = health.read_file(Directory::open(tmp.dir()).ref());
    EXPECT_EQ(read.state, c.state);
    EXPECT_THAT(read.reason, ::testing::HasSubstr(c.reason));
    EXPECT_EQ(health.flags("http://a/").stale, c.a_stale);
    EXPECT_FALSE(health.flags("http://b/").stale);
  }
}

}  // namespace
}  // namespace epg::monitoring
