// PassSchedule driven the way the service loop drives it, on a clock that moves only by the work
// of each attempt and by the sleeps the schedule asks for.
#include "epg/core/pass_schedule.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace epg {
namespace {

// Whether attempt n (0 = the first) of a source fails, and whether the failure is one a retry may
// mend (before the channel phase).
struct Outcome {
  bool fails = false;
  bool retry = true;
};
using Pattern = std::function<Outcome(std::size_t source, std::size_t attempt)>;

struct Simulation {
  std::vector<std::string> log;  // "s0@0 fail", "wait 110", "next 3476"
  double clock = 0;
  std::map<std::size_t, std::vector<double>> successes;  // source -> end times of good attempts
};

std::string seconds(double s) {
  std::string text = std::to_string(s);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// Runs `passes` passes of `sources` sources, each attempt taking cost(source) seconds.
Simulation simulate(std::size_t sources, std::size_t passes,
                    const std::function<double(std::size_t)>& cost, const Pattern& pattern) {
  Simulation sim;
  for (std::size_t pass = 0; pass < passes; ++pass) {
    PassSchedule schedule(sources, sim.clock);
    for (int guard = 0;; ++guard) {
      EXPECT_LT(guard, 100) << "the schedule does not end";
      if (guard >= 100) return sim;
      const PassSchedule::Step step = schedule.next(sim.clock);
      if (step.kind == PassSchedule::Step::Kind::kAttempt) {
        const std::size_t s = step.source;
        const Outcome outcome = pattern(s, schedule.attempts(s));
        sim.log.push_back("s" + std::to_string(s) + "@" +
                          seconds(sim.clock - schedule.pass_start()) +
                          (outcome.fails ? " fail" : " ok"));
        const double started = sim.clock;
        sim.clock += cost(s);
        if (!outcome.fails) sim.successes[s].push_back(sim.clock);
        schedule.record(s, outcome.fails && outcome.retry, started, sim.clock);
        continue;
      }
      EXPECT_GT(step.seconds, 0);
      const bool next_pass = step.kind == PassSchedule::Step::Kind::kNextPass;
      sim.log.push_back((next_pass ? "next " : "wait ") + seconds(step.seconds));
      sim.clock += step.seconds;
      if (next_pass) break;
    }
  }
  return sim;
}

std::function<double(std::size_t)> each(double seconds) {
  return [seconds](std::size_t) { return seconds; };
}

struct Case {
  std::string name;
  std::size_t sources;
  double cost;  // seconds per attempt
  Pattern pattern;
  std::vector<std::string> log;  // one pass
};

class OnePass : public ::testing::TestWithParam<Case> {};

TEST_P(OnePass, RetriesAtGrowingIntervalsAndSleepsToTheHour) {
  const Case& c = GetParam();
  EXPECT_EQ(simulate(c.sources, 1, each(c.cost), c.pattern).log, c.log);
}

const Outcome kOk{false, true};
const Outcome kFail{true, true};
const Outcome kFailInChannelPhase{true, false};

INSTANTIATE_TEST_SUITE_P(
    FailurePatterns, OnePass,
    ::testing::Values(
        Case{"AllSucceed",
             2,
             10,
             [](std::size_t, std::size_t) { return kOk; },
             {"s0@0 ok", "s1@10 ok", "next 3580"}},
        Case{"NoSources", 0, 10, [](std::size_t, std::size_t) { return kOk; }, {"next 3600"}},
        // Retried two minutes after the failure; once it succeeds it is left alone.
        Case{"FailsOnce",
             2,
             10,
             [](std::size_t s, std::size_t n) { return s == 0 && n == 0 ? kFail : kOk; },
             {"s0@0 fail", "s1@10 ok", "wait 110", "s0@130 ok", "next 3460"}},
        // 2, 4, 8 and 16 minutes after each failure, then no more until the next pass.
        Case{"AlwaysFails",
             1,
             10,
             [](std::size_t, std::size_t) { return kFail; },
             {"s0@0 fail", "wait 120", "s0@130 fail", "wait 240", "s0@380 fail", "wait 480",
              "s0@870 fail", "wait 960", "s0@1840 fail", "next 1750"}},
        Case{"FailsThreeTimes",
             1,
             10,
             [](std::size_t, std::size_t n) { return n < 3 ? kFail : kOk; },
             {"s0@0 fail", "wait 120", "s0@130 fail", "wait 240", "s0@380 fail", "wait 480",
              "s0@870 ok", "next 2720"}},
        // A failure in the channel phase (Redis, a channel record) is not the download's.
        Case{"FailsInTheChannelPhase",
             2,
             10,
             [](std::size_t s, std::size_t) { return s == 1 ? kFailInChannelPhase : kOk; },
             {"s0@0 ok", "s1@10 fail", "next 3580"}},
        // Two failing sources take turns by due time, without sleeping between due retries.
        Case{"TwoFailOnce",
             3,
             60,
             [](std::size_t s, std::size_t n) { return s != 1 && n == 0 ? kFail : kOk; },
             {"s0@0 fail", "s1@60 ok", "s2@120 fail", "s0@180 ok", "wait 60", "s2@300 ok",
              "next 3240"}},
        // A retry is planned only if, as slow as the failed attempt, it ends a minute before the
        // next pass.
        Case{"SlowFailureIsNotRetried",
             1,
             3000,
             [](std::size_t, std::size_t) { return kFail; },
             {"s0@0 fail", "next 600"}},
        Case{"LateFailure",
             2,
             1500,
             [](std::size_t s, std::size_t) { return s == 1 ? kFail : kOk; },
             {"s0@0 ok", "s1@1500 fail", "next 600"}},
        Case{"LateFastFailure",
             2,
             1700,
             [](std::size_t s, std::size_t n) { return s == 1 && n == 0 ? kFail : kOk; },
             {"s0@0 ok", "s1@1700 fail", "next 200"}},
        Case{"RetriesStopAMinuteBeforeTheNextPass",
             1,
             600,
             [](std::size_t, std::size_t) { return kFail; },
             {"s0@0 fail", "wait 120", "s0@720 fail", "wait 240", "s0@1560 fail", "wait 480",
              "s0@2640 fail", "next 360"}},
        // The retry due at 1320 waits for the first round, and then no longer fits.
        Case{"RetryDelayedByTheFirstRoundIsDropped",
             3,
             1150,
             [](std::size_t s, std::size_t n) { return s == 0 && n == 0 ? kFail : kOk; },
             {"s0@0 fail", "s1@1150 ok", "s2@2300 ok", "next 150"}},
        // A pass longer than the hour still sleeps a minute.
        Case{"PassLongerThanTheHour",
             2,
             1900,
             [](std::size_t, std::size_t) { return kOk; },
             {"s0@0 ok", "s1@1900 ok", "next 60"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Guides live 4000 s from their last write: whatever the pattern, a source that succeeds in
// every pass rewrites its keys within 4000 s, as long as a pass takes less than 3940 s.
TEST(PassSchedule, EverySucceedingSourceRewritesItsKeysWithinTheExpiry) {
  const std::vector<std::function<double(std::size_t)>> costs = {
      each(1), each(400), each(1200), [](std::size_t s) { return s == 0 ? 3000.0 : 300.0; }};
  const std::vector<Pattern> patterns = {
      [](std::size_t, std::size_t) { return kOk; },
      // The last source fails three times per pass before it gets through.
      [](std::size_t s, std::size_t n) { return s == 2 && n < 3 ? kFail : kOk; },
      // The first source fails once in the first attempt of every pass.
      [](std::size_t s, std::size_t n) { return s == 0 && n == 0 ? kFail : kOk; },
  };
  for (std::size_t c = 0; c < costs.size(); ++c) {
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      const Simulation sim = simulate(3, 6, costs[c], patterns[p]);
      for (const auto& [source, writes] : sim.successes) {
        ASSERT_GE(writes.size(), 6u) << "cost " << c << " pattern " << p << " source " << source;
        for (std::size_t i = 1; i < writes.size(); ++i) {
          EXPECT_LE(writes[i] - writes[i - 1], 4000)
              << "cost " << c << " pattern " << p << " source " << source << " write " << i;
        }
      }
    }
  }
}

TEST(PassSchedule, PassesStartOneHourApartWhenTheyFitInIt) {
  PassSchedule schedule(1, 500);
  schedule.record(0, false, 500, 1700);
  const PassSchedule::Step step = schedule.next(1700);
  EXPECT_EQ(step.kind, PassSchedule::Step::Kind::kNextPass);
  EXPECT_DOUBLE_EQ(step.seconds, 2400);  // 500 + 3600 - 1700
  EXPECT_DOUBLE_EQ(schedule.next_pass_start(), 4100);
  EXPECT_THROW(schedule.record(1, false, 1700, 1700), std::out_of_range);
}

}  // namespace
}  // namespace epg
