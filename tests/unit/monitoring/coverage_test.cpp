// Guide ends, horizons per source and per pass, and how they read in a status.
#include "epg/monitoring/coverage.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace epg::monitoring {

// How GoogleTest shows a horizon when an expectation fails.
void PrintTo(const ChannelHorizon& h, std::ostream* os) { *os << h.tvgid << "=" << h.seconds; }

namespace {

using test_support::case_name;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A fixed instant stands in for the clock, so expected horizons can be written as exact offsets
// such as kNow + 7 * kDay, and a run gives the same result on any day.
constexpr std::int64_t kNow = 1767225600;  // 2026-01-01 00:00 UTC
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

// A missing stop means the guide gave only a start. The cases use small round numbers because
// these checks only depend on how the times compare with each other, not on kNow.
struct Programme {
  std::int64_t start;
  std::optional<std::int64_t> stop;
};

struct GuideEndCase {
  const char* name;
  std::vector<Programme> programmes;
  // Empty only when nothing was added, which keeps "no guide" distinct from a guide that ends at
  // time 0.
  std::optional<std::int64_t> end;
};

class GuideEndTest : public testing::TestWithParam<GuideEndCase> {};

// Programmes are fed one at a time in table order into a single GuideEnd, so the order within a
// row is part of what is tested. MixedStartOnlyLast contributes 200, 300 and then 500, the last
// from a bare start, and 500 wins.
TEST_P(GuideEndTest, IsTheLatestStopElseStart) {
  GuideEnd end;
  for (const Programme& p : GetParam().programmes) end.add(p.start, p.stop);
  EXPECT_EQ(end.get(), GetParam().end);
}

// A start counts only where the stop is missing. StopBeforeStart pins this: {500, 400} must give
// 400, while taking the larger of start and stop would give 500.
INSTANTIATE_TEST_SUITE_P(
    Programmes, GuideEndTest,
    testing::Values(
        GuideEndCase{"NoProgrammes", {}, std::nullopt},
        GuideEndCase{"Stops", {{100, 200}, {200, 300}, {300, 400}}, 400},
        GuideEndCase{"StopsOutOfOrder", {{300, 400}, {100, 200}, {200, 300}}, 400},
        GuideEndCase{
            "StartOnly", {{100, std::nullopt}, {300, std::nullopt}, {200, std::nullopt}}, 300},
        // A programme without a stop that starts after every stop still ends the guide later.
        GuideEndCase{"MixedStartOnlyLast", {{100, 200}, {200, 300}, {500, std::nullopt}}, 500},
        GuideEndCase{"MixedStopLast", {{100, std::nullopt}, {100, 900}, {500, std::nullopt}}, 900},
        GuideEndCase{"StopBeforeStart", {{500, 400}}, 400}),
    case_name);

// In these rows listed equals with_guide plus the size of without_guide. The horizons can be fewer
// than with_guide, since a held guide with an unknown end is counted but yields no horizon.
struct PassCase {
  const char* name;
  std::vector<ListedChannel> channels;
  std::size_t listed;
  std::size_t with_guide;
  std::vector<std::string> without_guide;
  // Seconds from kNow to the guide end, not absolute times: 0 for a guide ending right now,
  // negative for one that has already run out.
  std::vector<ChannelHorizon> horizons;
};

class PassCoverageTest : public testing::TestWithParam<PassCase> {};

// ElementsAreArray compares order as well as content, so both lists must follow the order in which
// the channels were given. Sorting them would fail WithoutGuideNamedInOrder, which expects z
// before m. An empty expected list matches only an empty result.
TEST_P(PassCoverageTest, CountsChannelsAndTheirHorizons) {
  const PassCase& c = GetParam();
  const PassCoverage coverage = pass_coverage(c.channels, kNow);
  EXPECT_EQ(coverage.listed, c.listed);
  EXPECT_EQ(coverage.with_guide, c.with_guide);
  EXPECT_THAT(coverage.without_guide, ElementsAreArray(c.without_guide));
  EXPECT_THAT(coverage.horizons, ElementsAreArray(c.horizons));
}

INSTANTIATE_TEST_SUITE_P(
    Channels, PassCoverageTest,
    testing::Values(
        PassCase{"Nothing", {}, 0, 0, {}, {}},
        PassCase{"AllAhead",
                 {{"a", true, kNow + 7 * kDay}, {"b", true, kNow + 3 * kHour}},
                 2,
                 2,
                 {},
                 {{"a", 7 * kDay}, {"b", 3 * kHour}}},
        PassCase{"InThePastIsNegative",
                 {{"old", true, kNow - 2 * kHour}, {"now", true, kNow}},
                 2,
                 2,
                 {},
                 {{"old", -2 * kHour}, {"now", 0}}},
        PassCase{"WithoutGuideNamedInOrder",
                 {{"z", false, std::nullopt}, {"a", true, kNow + kDay}, {"m", false, std::nullopt}},
                 3,
                 1,
                 {"z", "m"},
                 {{"a", kDay}}},
        // A held guide whose end the caller does not know still counts as a guide.
        PassCase{"HeldWithoutEnd", {{"held", true, std::nullopt}}, 1, 1, {}, {}},
        // A channel without a tvgid has no guide by design.
        PassCase{"EmptyTvgidNotCounted",
                 {{"", false, std::nullopt}, {"a", true, kNow + kHour}},
                 1,
                 1,
                 {},
                 {{"a", kHour}}},
        // A guide end that a channel without a guide somehow carries is not a horizon.
        PassCase{"EndWithoutGuideIgnored", {{"x", false, kNow + kDay}}, 1, 0, {"x"}, {}}),
    case_name);

struct SummaryCase {
  const char* name;
  std::vector<StoredChannel> stored;  // guide ends as offsets from kNow
  // An offset from kNow like the stored ends, unlike the summary's latest_end, which is an
  // absolute time. The shortest and median below are horizons already and are compared as they
  // stand.
  std::optional<std::int64_t> latest;
  std::optional<ChannelHorizon> shortest;
  std::optional<std::int64_t> median;
};

class SourceCoverageTest : public testing::TestWithParam<SummaryCase> {};

TEST_P(SourceCoverageTest, LatestShortestAndMedian) {
  const SummaryCase& c = GetParam();
  // The test parameter is const and shared, so the offsets are turned into absolute times on a
  // copy.
  std::vector<StoredChannel> stored = c.stored;
  for (StoredChannel& s : stored) s.guide_end += kNow;
  const HorizonSummary summary = source_coverage(stored, kNow);
  // The offset is read only when there is one. With nothing stored, latest_end must be empty
  // rather than kNow.
  EXPECT_EQ(summary.latest_end, c.latest ? std::optional(kNow + *c.latest) : std::nullopt);
  EXPECT_EQ(summary.shortest, c.shortest);
  EXPECT_EQ(summary.median, c.median);
}

// The median is always one of the stored horizons, never an average: for 1, 2, 3 and 4 days it is
// 2 days, not 2.5. Rows are deliberately unsorted, so neither the shortest nor the median can be
// taken by position. An expired guide takes part like any other: in PastAndFuture, -3 h is the
// shortest and 1 h the median.
INSTANTIATE_TEST_SUITE_P(
    Sources, SourceCoverageTest,
    testing::Values(
        SummaryCase{"NothingStored", {}, std::nullopt, std::nullopt, std::nullopt},
        SummaryCase{"One", {{"a", 5 * kDay}}, 5 * kDay, ChannelHorizon{"a", 5 * kDay}, 5 * kDay},
        SummaryCase{"OddCountMiddle",
                    {{"a", 7 * kDay}, {"b", 1 * kDay}, {"c", 3 * kDay}},
                    7 * kDay,
                    ChannelHorizon{"b", kDay},
                    3 * kDay},
        // Of an even count the lower middle one, a real channel's horizon.
        SummaryCase{"EvenCountLowerMiddle",
                    {{"a", 4 * kDay}, {"b", 1 * kDay}, {"c", 3 * kDay}, {"d", 2 * kDay}},
                    4 * kDay,
                    ChannelHorizon{"b", kDay},
                    2 * kDay},
        // Of channels tied for the shortest, the first given.
        SummaryCase{"TiedShortestFirstGiven",
                    {{"x", 6 * kDay}, {"y", kHour}, {"z", kHour}, {"w", kHour}},
                    6 * kDay,
                    ChannelHorizon{"y", kHour},
                    kHour},
        SummaryCase{"AllTied", {{"p", kDay}, {"q", kDay}}, kDay, ChannelHorizon{"p", kDay}, kDay},
        SummaryCase{"PastAndFuture",
                    {{"gone", -3 * kHour}, {"soon", kHour}, {"later", 2 * kDay}},
                    2 * kDay,
                    ChannelHorizon{"gone", -3 * kHour},
                    kHour}),
    case_name);

struct FormatCase {
  const char* name;
  std::int64_t seconds;
  std::string text;
};

class FormatHorizonTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatHorizonTest, ReadsForPeople) {
  EXPECT_EQ(format_horizon(GetParam().seconds), GetParam().text);
}

// Values are cut toward zero, not rounded, so a status never promises more time ahead than there
// is. A tenth of a day is 8640 s: 6 days and 25919 s still reads 6.2, one second short of the
// third tenth. The unit changes exactly at one hour and at one day, and negative values use the
// same units. The smallest value matters because negating it overflows a signed 64-bit integer, so
// its magnitude can't be taken by plain negation.
INSTANTIATE_TEST_SUITE_P(
    Horizons, FormatHorizonTest,
    testing::Values(
        FormatCase{"Zero", 0, "0 min"}, FormatCase{"UnderAMinute", 59, "0 min"},
        FormatCase{"Minutes", 45 * 60 + 59, "45 min"},
        FormatCase{"JustUnderAnHour", kHour - 1, "59 min"}, FormatCase{"AnHour", kHour, "1 h"},
        FormatCase{"HoursCutDown", 3 * kHour + 59 * 60, "3 h"},
        FormatCase{"JustUnderADay", kDay - 1, "23 h"}, FormatCase{"ADay", kDay, "1.0 days"},
        FormatCase{"DaysOneDecimal", 6 * kDay + 5 * kHour, "6.2 days"},
        FormatCase{"DaysCutDown", 6 * kDay + 7 * kHour, "6.2 days"},
        FormatCase{"JustUnderTheNextTenth", 6 * kDay + 8640 * 3 - 1, "6.2 days"},
        FormatCase{"NegativeMinutes", -45 * 60, "-45 min"},
        FormatCase{"NegativeHours", -3 * kHour, "-3 h"},
        FormatCase{"NegativeDays", -2 * kDay, "-2.0 days"},
        FormatCase{"Largest", std::numeric_limits<std::int64_t>::max(), "106751991167300.6 days"},
        FormatCase{"Smallest", std::numeric_limits<std::int64_t>::min(),
                   "-106751991167300.6 days"}),
    case_name);

struct StatusCase {
  const char* name;
  // The declaration order is what the rows rely on. These five share one type, so two swapped
  // numbers in a row would still compile and only show up as a wrong line.
  std::size_t pass, sources_ok, sources, with_guide, listed;
  std::optional<std::int64_t> median;
  const char* shortest_id;  // nullptr: no shortest
  // Read only when shortest_id is set; rows without a shortest put 0 here as filler.
  std::int64_t shortest_seconds;
  std::string line;
};

class CoverageStatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(CoverageStatusTest, BuildsTheLine) {
  const StatusCase& c = GetParam();
  // Filled by position, with the trailing braces leaving shortest empty. It is set afterwards only
  // for a non-null id, so a null pointer never reaches ChannelHorizon.
  CoverageStatus status{c.pass, c.sources_ok, c.sources, c.with_guide, c.listed, c.median, {}};
  if (c.shortest_id != nullptr) status.shortest = ChannelHorizon{c.shortest_id, c.shortest_seconds};
  EXPECT_EQ(coverage_status_line(status), c.line);
}

// Kept at namespace scope because StatusCase stores just the pointer from c_str(), which must
// still be valid when the test reads it.
const std::string kLongId(100, 'x');

// The horizon part depends on what is known: no median drops it entirely, and a median without a
// shortest drops only the parentheses. LongIdCut shortens 100 characters to 77 plus three dots, 80
// in all. In IdMadeOneLine the carriage return becomes a space like the newline, and the byte 0xff
// becomes four visible characters.
INSTANTIATE_TEST_SUITE_P(
    Lines, CoverageStatusTest,
    testing::Values(
        StatusCase{"Full", 12, 3, 3, 998, 1000, 6 * kDay + 5 * kHour, "BBC1.uk", 3 * kHour,
                   "pass 12: 3/3 sources ok, 998/1000 channels with a guide, 6.2 days ahead "
                   "(shortest 3 h: BBC1.uk)"},
        StatusCase{"RunOut", 2, 1, 2, 5, 5, -kHour, "x", -2 * kHour,
                   "pass 2: 1/2 sources ok, 5/5 channels with a guide, -1 h ahead "
                   "(shortest -2 h: x)"},
        StatusCase{"NoGuideAtAll", 1, 0, 1, 0, 1000, std::nullopt, nullptr, 0,
                   "pass 1: 0/1 sources ok, 0/1000 channels with a guide"},
        StatusCase{"MedianWithoutShortest", 4, 1, 1, 1, 1, kDay, nullptr, 0,
                   "pass 4: 1/1 sources ok, 1/1 channels with a guide, 1.0 days ahead"},
        // A status is one line of valid UTF-8: a newline becomes a space, a stray byte \xNN.
        StatusCase{"IdMadeOneLine", 7, 1, 1, 1, 1, kDay, "a\nb\r\xff", kHour,
                   "pass 7: 1/1 sources ok, 1/1 channels with a guide, 1.0 days ahead "
                   "(shortest 1 h: a b \\xff)"},
        StatusCase{"LongIdCut", 7, 1, 1, 1, 1, kDay, kLongId.c_str(), kHour,
                   "pass 7: 1/1 sources ok, 1/1 channels with a guide, 1.0 days ahead "
                   "(shortest 1 h: " +
                       std::string(77, 'x') + "...)"}),
    case_name);

}  // namespace
}  // namespace epg::monitoring
