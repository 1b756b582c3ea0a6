// The service loop against a scripted host: a clock that moves only by the work of each attempt
// and by the sleeps the loop asks for, and a record of every call the loop makes.
#include "epg/core/service.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace epg {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// How attempt n (0 = the first) of a source ends.
enum class Outcome {
  kOk,
  kDownloadFails,     // fails in load_guide, before its channel phase: worth another attempt
  kChannelListFails,  // fails in fetch_channel_list: worth another attempt
  kFailsForGood,      // fails in a way no attempt mends (a wrong type, the channel phase)
};
using Pattern = std::function<Outcome(std::size_t source, std::size_t attempt)>;

std::string seconds(double s) {
  std::string text = std::to_string(s);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

class ScriptedHost : public ServiceHost {
 public:
  std::size_t sources = 1;
  std::function<double(std::size_t)> cost = [](std::size_t) { return 10.0; };
  Pattern pattern = [](std::size_t, std::size_t) { return Outcome::kOk; };
  // The call (an entry of `calls`) that throws HostAbort, as Ctrl-C does, and after how many
  // earlier calls of the same name.
  std::string interrupt_at;
  std::size_t interrupt_after = 0;

  double now = 0;
  double pass_start = 0;
  std::vector<std::string> calls;     // every call, by name
  std::vector<std::string> timeline;  // "s0@0 fail", "sleep 110": attempts and sleeps only
  std::vector<std::string> printed;
  std::vector<std::string> notified;
  std::vector<PassReport> reported;
  std::map<std::size_t, std::vector<double>> successes;  // source -> end times of good attempts
  std::vector<double> deadlines;  // of every load_guide, from the start of its pass

  std::size_t configure() override {
    call("configure");
    return sources;
  }
  double clock() override {
    call("clock");
    return now;
  }
  void sleep(double s) override {
    call("sleep " + seconds(s));
    timeline.push_back("sleep " + seconds(s));
    now += s;
    if (timeline.size() > 1000) throw HostAbort{};  // a loop that never ends fails, not hangs
  }
  void check_interrupt() override { call("check_interrupt"); }
  void print_line(std::string_view line) override {
    call("print " + std::string(line));
    printed.emplace_back(line);
  }
  std::vector<std::string> begin_pass() override {
    call("begin_pass");
    pass_start = now;
    attempts_.assign(sources, 0);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sources; ++i) names.push_back("s" + std::to_string(i));
    return names;
  }
  void fetch_channel_list() override {
    call("fetch_channel_list");
    current_ = pending_source();
    now += cost(current_);
    if (outcome() == Outcome::kChannelListFails) {
      finish(false);
      throw AttemptFailure("channel list down", true);
    }
  }
  void load_guide(std::size_t index, double download_deadline, SourceReport& report) override {
    call("load_guide s" + std::to_string(index));
    deadlines.push_back(download_deadline - pass_start);
    EXPECT_EQ(index, current_);
    report.bytes = 100;
    switch (outcome()) {
      case Outcome::kOk:
        report.channels_stored = 3;
        report.programmes = 30;
        successes[index].push_back(now);
        finish(true);
        return;
      case Outcome::kDownloadFails:
        finish(false);
        throw AttemptFailure("HTTP status 503 for s" + std::to_string(index), true);
      default:
        finish(false);
        throw AttemptFailure("source must be a URL string, not int", false);
    }
  }
  void report_pass(const PassReport& report) override {
    call("report_pass");
    reported.push_back(report);
  }
  void notify(std::string_view state) noexcept override {
    call("notify " + std::string(state));
    notified.emplace_back(state);
  }
  void progress() noexcept override { call("progress"); }
  void sleeping_for(double seconds) noexcept override {
    call("sleeping_for " + std::to_string(static_cast<long long>(seconds)));
  }
  void awake() noexcept override { call("awake"); }

 private:
  void call(const std::string& name) {
    calls.push_back(name);
    if (!interrupt_at.empty() && name == interrupt_at && seen_[name]++ == interrupt_after) {
      throw HostAbort{};
    }
  }
  // The source whose attempt begins: the loop prints "<name>: start" just before.
  std::size_t pending_source() const {
    const std::string& line = printed.back();
    return std::stoul(line.substr(1, line.find(':') - 1));
  }
  Outcome outcome() const { return pattern(current_, attempts_[current_]); }
  void finish(bool ok) {
    timeline.push_back("s" + std::to_string(current_) + "@" +
                       seconds(now - pass_start - cost(current_)) + (ok ? " ok" : " fail"));
    ++attempts_[current_];
  }

  std::size_t current_ = 0;
  std::vector<std::size_t> attempts_;
  std::map<std::string, std::size_t> seen_;
};

std::function<double(std::size_t)> each(double s) {
  return [s](std::size_t) { return s; };
}

struct Case {
  std::string name;
  std::size_t sources;
  double cost;  // seconds per attempt
  Pattern pattern;
  std::vector<std::string> timeline;  // one pass
};

class OnePass : public ::testing::TestWithParam<Case> {};

TEST_P(OnePass, RetriesAtGrowingIntervalsAndSleepsToTheHour) {
  const Case& c = GetParam();
  ScriptedHost host;
  host.sources = c.sources;
  host.cost = each(c.cost);
  host.pattern = c.pattern;
  Service(host).run_pass(1, PassMode::kService);
  EXPECT_EQ(host.timeline, c.timeline);
}

Pattern always(Outcome o) {
  return [o](std::size_t, std::size_t) { return o; };
}

INSTANTIATE_TEST_SUITE_P(
    FailurePatterns, OnePass,
    ::testing::Values(
        Case{"AllSucceed", 2, 10, always(Outcome::kOk), {"s0@0 ok", "s1@10 ok", "sleep 3580"}},
        Case{"NoSources", 0, 10, always(Outcome::kOk), {"sleep 3600"}},
        // Retried two minutes after the failure; once it succeeds it is left alone.
        Case{"FailsOnce",
             2,
             10,
             [](std::size_t s, std::size_t n) {
               return s == 0 && n == 0 ? Outcome::kDownloadFails : Outcome::kOk;
             },
             {"s0@0 fail", "s1@10 ok", "sleep 110", "s0@130 ok", "sleep 3460"}},
        Case{"ChannelListFailsOnce",
             1,
             10,
             [](std::size_t, std::size_t n) {
               return n == 0 ? Outcome::kChannelListFails : Outcome::kOk;
             },
             {"s0@0 fail", "sleep 120", "s0@130 ok", "sleep 3460"}},
        // 2, 4, 8 and 16 minutes after each failure, then no more until the next pass.
        Case{"AlwaysFails",
             1,
             10,
             always(Outcome::kDownloadFails),
             {"s0@0 fail", "sleep 120", "s0@130 fail", "sleep 240", "s0@380 fail", "sleep 480",
              "s0@870 fail", "sleep 960", "s0@1840 fail", "sleep 1750"}},
        Case{"FailsThreeTimes",
             1,
             10,
             [](std::size_t, std::size_t n) {
               return n < 3 ? Outcome::kDownloadFails : Outcome::kOk;
             },
             {"s0@0 fail", "sleep 120", "s0@130 fail", "sleep 240", "s0@380 fail", "sleep 480",
              "s0@870 ok", "sleep 2720"}},
        // A failure no attempt can mend (the channel phase, a wrong type) is not retried.
        Case{"FailsForGood",
             2,
             10,
             [](std::size_t s, std::size_t) {
               return s == 1 ? Outcome::kFailsForGood : Outcome::kOk;
             },
             {"s0@0 ok", "s1@10 fail", "sleep 3580"}},
        // Two failing sources take turns by due time, without sleeping between due retries.
        Case{"TwoFailOnce",
             3,
             60,
             [](std::size_t s, std::size_t n) {
               return s != 1 && n == 0 ? Outcome::kDownloadFails : Outcome::kOk;
             },
             {"s0@0 fail", "s1@60 ok", "s2@120 fail", "s0@180 ok", "sleep 60", "s2@300 ok",
              "sleep 3240"}},
        // A retry is planned only if, as slow as the failed attempt, it ends a minute before the
        // next pass.
        Case{"SlowFailureIsNotRetried",
             1,
             3000,
             always(Outcome::kDownloadFails),
             {"s0@0 fail", "sleep 600"}},
        Case{"LateFailure",
             2,
             1500,
             [](std::size_t s, std::size_t) {
               return s == 1 ? Outcome::kDownloadFails : Outcome::kOk;
             },
             {"s0@0 ok", "s1@1500 fail", "sleep 600"}},
        Case{"LateFastFailure",
             2,
             1700,
             [](std::size_t s, std::size_t n) {
               return s == 1 && n == 0 ? Outcome::kDownloadFails : Outcome::kOk;
             },
             {"s0@0 ok", "s1@1700 fail", "sleep 200"}},
        Case{"RetriesStopAMinuteBeforeTheNextPass",
             1,
             600,
             always(Outcome::kDownloadFails),
             {"s0@0 fail", "sleep 120", "s0@720 fail", "sleep 240", "s0@1560 fail", "sleep 480",
              "s0@2640 fail", "sleep 360"}},
        // The retry due at 1320 waits for the first round, and then does not fit.
        Case{"RetryDelayedByTheFirstRoundIsDropped",
             3,
             1150,
             [](std::size_t s, std::size_t n) {
               return s == 0 && n == 0 ? Outcome::kDownloadFails : Outcome::kOk;
             },
             {"s0@0 fail", "s1@1150 ok", "s2@2300 ok", "sleep 150"}},
        // A pass longer than the hour still sleeps a minute.
        Case{"PassLongerThanTheHour",
             2,
             1900,
             always(Outcome::kOk),
             {"s0@0 ok", "s1@1900 ok", "sleep 60"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Guides live 4000 s from their last write: whatever the pattern, a source that succeeds in
// every pass rewrites its keys within 4000 s, as long as a pass takes less than 3940 s.
TEST(Service, EverySucceedingSourceRewritesItsKeysWithinTheExpiry) {
  const std::vector<std::function<double(std::size_t)>> costs = {
      each(1), each(400), each(1200), [](std::size_t s) { return s == 0 ? 3000.0 : 300.0; }};
  const std::vector<Pattern> patterns = {
      always(Outcome::kOk),
      // The last source fails three times per pass before it gets through.
      [](std::size_t s, std::size_t n) {
        return s == 2 && n < 3 ? Outcome::kDownloadFails : Outcome::kOk;
      },
      // The first source's channel list fails in the first attempt of every pass.
      [](std::size_t s, std::size_t n) {
        return s == 0 && n == 0 ? Outcome::kChannelListFails : Outcome::kOk;
      },
  };
  for (std::size_t c = 0; c < costs.size(); ++c) {
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      ScriptedHost host;
      host.sources = 3;
      host.cost = costs[c];
      host.pattern = patterns[p];
      Service service(host);
      for (std::size_t pass = 1; pass <= 6; ++pass) service.run_pass(pass, PassMode::kService);
      for (const auto& [source, writes] : host.successes) {
        ASSERT_GE(writes.size(), 6u) << "cost " << c << " pattern " << p << " source " << source;
        for (std::size_t i = 1; i < writes.size(); ++i) {
          EXPECT_LE(writes[i] - writes[i - 1], 4000)
              << "cost " << c << " pattern " << p << " source " << source << " write " << i;
        }
      }
    }
  }
}

// A download may run until a minute before the next pass, less what the sources after it in the
// first round cost when last measured (an equal share of the 3540 s for one never measured), but
// never less than a minute. Retries come after the first round and keep their whole rest.
TEST(Service, GivesEachDownloadWhatTheSourcesAfterItLeave) {
  struct Row {
    const char* name;
    double cost;
    Pattern pattern;
    std::vector<double> deadlines;  // of two passes, from the start of each
  };
  const Row rows[] = {
      {"measured in the second pass",
       1000,
       always(Outcome::kOk),
       {3540 - 2 * 1180, 3540 - 1180, 3540, 3540 - 2000, 3540 - 1000, 3540}},
      {"a minute at least",
       2000,
       always(Outcome::kOk),
       {3540 - 2 * 1180, 3540 - 1180, 4000 + 60, 60, 2000 + 60, 4000 + 60}},
      {"a retry",
       100,
       [](std::size_t s, std::size_t n) {
         return s == 0 && n == 0 ? Outcome::kDownloadFails : Outcome::kOk;
       },
       {3540 - 2 * 1180, 3540 - 1180, 3540, 3540, 3540 - 200, 3540 - 100, 3540, 3540}},
  };
  for (const Row& row : rows) {
    ScriptedHost host;
    host.sources = 3;
    host.cost = each(row.cost);
    host.pattern = row.pattern;
    Service service(host);
    service.run_pass(1, PassMode::kService);
    service.run_pass(2, PassMode::kService);
    EXPECT_EQ(host.deadlines, row.deadlines) << row.name;
  }
}

// The calls of the loop other than the clock and the interrupt checks, which may come anywhere.
std::vector<std::string> steps(const std::vector<std::string>& calls) {
  std::vector<std::string> kept;
  for (const std::string& c : calls) {
    if (c != "clock" && c != "check_interrupt") kept.push_back(c);
  }
  return kept;
}

TEST(Service, SaysReadyThenReportsAndPingsAroundEveryAttemptAndSleep) {
  ScriptedHost host;
  host.sources = 2;
  host.cost = each(20);
  host.pattern = [](std::size_t s, std::size_t n) {
    return s == 1 && n == 0 ? Outcome::kDownloadFails : Outcome::kOk;
  };
  // The second sleep is the one to the next pass; Ctrl-C arrives in it.
  host.interrupt_at = "sleep 3420";
  EXPECT_THROW(Service(host).run(), HostAbort);
  const std::string status_1 =
      "notify STATUS=pass 1: 1/2 sources ok, 3 channels, 30 programmes, 40 s; s1 failed: HTTP "
      "status 503 for s1";
  EXPECT_THAT(
      steps(host.calls),
      ElementsAreArray<std::string>(
          {"configure", "notify READY=1\nSTATUS=configured with 2 sources, first pass starting",
           "begin_pass",
           // The first round: the watchdog hears of each source done.
           "print s0: start", "fetch_channel_list", "load_guide s0", "print s0: finished",
           "progress", "print s1: start", "fetch_channel_list", "load_guide s1",
           "print HTTP status 503 for s1", "progress",
           // The report and its status before the sleep; the watchdog hears of the sleep.
           "report_pass", status_1, "sleeping_for 120", "sleep 120", "awake",
           // The retry, 120 s after the failure.
           "print s1: start", "fetch_channel_list", "load_guide s1", "print s1: finished",
           "progress", "report_pass",
           // The time is the pass's so far, retry included.
           "notify STATUS=pass 1: 2/2 sources ok, 6 channels, 60 programmes, 180 s",
           "sleeping_for 3420", "sleep 3420"}));
  ASSERT_EQ(host.reported.size(), 2u);
  const SourceReport& retried = host.reported[1].sources[1];
  EXPECT_EQ(retried.attempts, 2u);
  EXPECT_FALSE(retried.error);
  EXPECT_DOUBLE_EQ(retried.seconds, 20);
  EXPECT_EQ(retried.bytes, 100u);
  EXPECT_EQ(host.reported[0].sources[1].error, "HTTP status 503 for s1");
  EXPECT_EQ(host.reported[0].sources[1].attempts, 1u);
}

TEST(Service, OnceReportsOnePassWithoutRetryOrSleep) {
  ScriptedHost host;
  host.sources = 2;
  host.pattern = always(Outcome::kDownloadFails);
  const PassReport report = Service(host).run_once();
  EXPECT_THAT(host.timeline, ElementsAre("s0@0 fail", "s1@10 fail"));
  ASSERT_EQ(host.reported.size(), 1u);
  EXPECT_EQ(host.reported[0].sources_ok(), 0u);
  EXPECT_EQ(report.sources.size(), 2u);
  EXPECT_EQ(report.sources[1].error, "HTTP status 503 for s1");
  EXPECT_EQ(steps(host.calls).back(),
            "notify STATUS=pass 1: 0/2 sources ok, 0 channels, 0 programmes, 20 s; s0 failed: "
            "HTTP status 503 for s0; s1 failed: HTTP status 503 for s1");
}

TEST(Service, SaysHowManySourcesItWasConfiguredWith) {
  for (const auto& [sources, ready] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "READY=1\nSTATUS=configured with 0 sources, first pass starting"},
           {1, "READY=1\nSTATUS=configured with 1 source, first pass starting"},
           {3, "READY=1\nSTATUS=configured with 3 sources, first pass starting"}}) {
    ScriptedHost host;
    host.sources = sources;
    Service(host).run_once();
    ASSERT_FALSE(host.notified.empty());
    EXPECT_EQ(host.notified[0], ready);
  }
}

// Ctrl-C (HostAbort) at any step ends the service at once: nothing catches it, nothing else is
// printed, reported or sent.
TEST(Service, CtrlCAtEveryStepEndsTheServiceThere) {
  const std::vector<std::pair<std::string, std::size_t>> steps_to_interrupt = {
      {"configure", 0},
      {"begin_pass", 0},
      {"check_interrupt", 0},
      {"clock", 0},
      {"print s0: start", 0},
      {"fetch_channel_list", 0},
      {"load_guide s0", 0},
      {"print s0: finished", 0},
      {"print s1: start", 0},
      {"load_guide s1", 0},
      {"print HTTP status 503 for s1", 0},
      {"report_pass", 0},
      {"sleep 120", 0},
      {"load_guide s1", 1},
      {"check_interrupt", 9},
      {"sleep 3420", 0},
      {"begin_pass", 1}};
  for (const auto& [step, after] : steps_to_interrupt) {
    ScriptedHost host;
    host.sources = 2;
    host.cost = each(20);
    host.pattern = [](std::size_t s, std::size_t n) {
      return s == 1 && n == 0 ? Outcome::kDownloadFails : Outcome::kOk;
    };
    host.interrupt_at = step;
    host.interrupt_after = after;
    EXPECT_THROW(Service(host).run(), HostAbort) << step;
    EXPECT_EQ(host.calls.back(), step);
  }
}

}  // namespace
}  // namespace epg
