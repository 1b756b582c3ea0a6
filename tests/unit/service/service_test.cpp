// The service loop against one scripted host: real downloads from the loopback test server into a
// real work directory, a store in memory, and a clock that moves by the channel lists' scripted
// cost and by the sleeps the loop asks for (and, where a test says so, with real time too).
#include "epg/service/service.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "retrieval/http_test_server.hpp"
#include "support/test_support.hpp"

namespace epg {
namespace {

using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// How attempt n (0 = the first) of a source ends.
enum class Outcome {
  kOk,
  kDownloadFails,      // HTTP status 503: worth another attempt
  kChannelListFails,   // the host's channel list fails: worth another attempt
  kCompressedThrice,   // a guide gzip-compressed three times: worth another attempt
  kTruncatedGzip,      // gzip fails on it: worth another attempt
  kFailsForGood,       // the source is not a string: no attempt mends that
  kRecordsUnreadable,  // the channel list is not one of records: worth another attempt
};
using Pattern = std::function<Outcome(std::size_t source, std::size_t attempt)>;

Pattern always(Outcome o) {
  return [o](std::size_t, std::size_t) { return o; };
}
std::function<double(std::size_t)> each(double s) {
  return [s](std::size_t) { return s; };
}

const std::string kGuide =
    "<?xml version=\"1.0\"?>\n<tv><programme channel=\"one\" start=\"20210501200000 +0000\" "
    "stop=\"20210501210000 +0000\"><title>News</title></programme></tv>\n";

std::string gzipped(const std::string& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "deflateInit2";
    return {};
  }
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string seconds(double s) {
  std::string text = std::to_string(s);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// Redis as the loop sees it: values, and each round of EXPIREs (one call of expire_each). Its
// keys lapse on the host's clock, as a Redis does whose clock runs with the schedule: a key is
// gone once the seconds of its last SET or EXPIRE have passed.
struct Stored {
  std::map<std::string, std::string> values;
  std::map<std::string, long long> expiry;  // of each key's last SET or EXPIRE
  std::map<std::string, double> lapses_at;  // on the host's clock
  std::vector<std::vector<std::string>> expire_rounds;
  std::vector<std::string> emptied;  // every key [] was written under, in order
  std::vector<std::string> lapsed;   // every key that lapsed, in order
  bool expire_fails = false;
  std::function<double()> clock = [] { return 0.0; };
  std::function<void(std::size_t keys)> on_round = [](std::size_t) {};

  // Drops the keys whose expiry has passed.
  void lapse() {
    const double now = clock();
    for (auto it = lapses_at.begin(); it != lapses_at.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      lapsed.push_back(it->first);
      values.erase(it->first);
      it = lapses_at.erase(it);
    }
  }
};

class MemoryStore : public Store {
 public:
  explicit MemoryStore(Stored& stored) : stored_(stored) {}
  void set(std::string_view key, std::string_view value, std::optional<long long> ex) override {
    stored_.lapse();
    stored_.values[std::string(key)] = value;
    stored_.expiry[std::string(key)] = ex.value_or(-1);
    if (ex) stored_.lapses_at[std::string(key)] = stored_.clock() + static_cast<double>(*ex);
    if (value == "[]") stored_.emptied.emplace_back(key);
  }
  KeysRenewed expire_each(const std::vector<std::string>& keys, long long seconds) override {
    stored_.lapse();
    stored_.expire_rounds.push_back(keys);
    stored_.on_round(keys.size());
    KeysRenewed result;
    for (const std::string& key : keys) {
      const bool there = !stored_.expire_fails && stored_.values.count(key) != 0;
      result.renewed.push_back(there);
      if (!there) continue;
      stored_.expiry[key] = seconds;
      stored_.lapses_at[key] = stored_.clock() + static_cast<double>(seconds);
    }
    if (stored_.expire_fails) {
      result.failure = std::make_exception_ptr(StoreError("Redis at 127.0.0.1:6378: timed out"));
    }
    return result;
  }

 private:
  Stored& stored_;
};

guide::ChannelRecord channel(const std::string& tvgid, const std::string& uid,
                             const std::string& id) {
  guide::ChannelRecord record;
  record.tvgid = {tvgid, nullptr};
  record.uid = {uid, nullptr};
  record.id = {id, nullptr};
  record.label = id;
  return record;
}

// A channel list of these tvgids, in order: record i has uid "u<i+1>" and id "<i+1>".
std::vector<guide::ChannelRecord> listed(const std::vector<std::string>& tvgids) {
  std::vector<guide::ChannelRecord> records;
  for (std::size_t i = 0; i < tvgids.size(); ++i) {
    records.push_back(channel(tvgids[i], "u" + std::to_string(i + 1), std::to_string(i + 1)));
  }
  return records;
}

// 2021-05-01 19:00 UTC: an hour before kGuide's programme, which ends at 21:00.
constexpr double kWallAtStart = 1619895600;

// The core host. The loop's own lines and interrupt checks (those outside native work) are the
// scripted host's; the native work's are recorded here. Its WARNING records of a given beginning
// raise, as a logging handler may.
class ScriptedCoreHost : public test_support::RecordingHost {
 public:
  std::string raise_on;  // empty: none raises
  bool native = false;   // native work runs (ServiceHost::run_native)
  std::function<void(std::string_view)> on_line = [](std::string_view) {};
  std::function<void()> on_check = [] {};
  void print_line(std::string_view line) override {
    if (native) {
      RecordingHost::print_line(line);
    } else {
      on_line(line);
    }
  }
  void check_interrupt() override {
    if (native) {
      RecordingHost::check_interrupt();
    } else {
      on_check();
    }
  }
  void log_warning(std::string_view message) override {
    if (!raise_on.empty() && message.rfind(raise_on, 0) == 0) throw Error("handler failed");
    RecordingHost::log_warning(message);
  }
};

class ScriptedHost : public ServiceHost, public LoopEvidence {
 public:
  std::size_t sources = 1;
  // What the channel list of an attempt costs on the host's clock.
  std::function<double(std::size_t)> cost = each(10);
  Pattern pattern = always(Outcome::kOk);
  // A source's own URL in place of its scripted guide.
  std::map<std::size_t, std::string> urls;
  std::size_t transfers = 1;
  // The clock moves with real time too (for downloads that must stop at their deadline).
  bool real_time = false;
  // The channel list of every attempt, and whether its body is a list of records.
  std::vector<guide::ChannelRecord> channels = {channel("one", "u1", "1")};
  bool channels_are_records = true;
  // Where the state kept across restarts lives; empty: the work directory.
  std::string state_dir;
  // A source's own guide in place of kGuide, when its attempts succeed.
  std::map<std::size_t, std::string> guides;
  // The wall clock reads this plus the monotonic clock.
  double wall_at_start = kWallAtStart;
  // Called after each line the loop prints, to move the clock.
  std::function<void(const std::string&)> on_print;
  // The call (an entry of `calls`) that throws HostAbort, as Ctrl-C does, and after how many
  // earlier calls of the same name.
  std::string interrupt_at;
  std::size_t interrupt_after = 0;

  // Where the metrics file is written; none: nowhere.
  std::optional<std::string> metrics;
  // The guide of a successful attempt in pass `pass` (from 1), in place of kGuide and `guides`,
  // when set.
  std::function<std::string(std::size_t pass, std::size_t source)> guide;

  double now = 0;  // of the scripted clock; see clock()
  double pass_start = 0;
  std::vector<std::string> calls;  // every call, by name
  // "s0@0 fail", "renew 2", "sleep 110": attempts, rounds of renewals (of so many keys) and sleeps
  std::vector<std::string> timeline;
  std::vector<std::string> printed;
  std::vector<std::string> notified;
  std::vector<PassReport> reported;
  std::vector<double> sleeps_asked_at;                   // the clock at each sleep
  std::map<std::size_t, std::vector<double>> successes;  // source -> end times of good attempts
  Stored store_state;
  std::map<std::string, std::string>& stored = store_state.values;
  ScriptedCoreHost core;
  TempDir files;

  ScriptedHost() {
    core.on_line = [this](std::string_view line) { print_line(line); };
    core.on_check = [this] { check_interrupt(); };
    store_state.clock = [this] { return read_clock(); };
    store_state.on_round = [this](std::size_t keys) {
      timeline.push_back("renew " + std::to_string(keys));
    };
  }

  ServiceSetup setup(ScheduleTimes times = {}) {
    ServiceSetup s;
    s.times = std::move(times);
    s.work_dir = files / "work";
    s.watchdog = this;
    return s;
  }

  std::string url(std::size_t source) const {
    if (const auto own = urls.find(source); own != urls.end()) return own->second;
    return test_support::server_base() + "/scripted/s" + std::to_string(source) +
           "?path=" + guide_path(source);
  }
  // The requests the scripted guide of `source` had.
  std::size_t requests(std::size_t source) const {
    const std::string log = test_support::read_file(guide_path(source) + ".log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  ServiceConfig configure() override {
    call("configure");
    ServiceConfig config;
    config.sources = sources;
    config.transfers = transfers;
    config.state_dir = state_dir;
    config.guide.metrics_file = metrics;
    return config;
  }
  double clock() override {
    call("clock");
    return read_clock();
  }
  double wall_clock() override {
    call("wall_clock");
    return wall_at_start + read_clock();
  }
  void sleep(double s) override {
    call("sleep " + seconds(s));
    sleeps_asked_at.push_back(read_clock());
    timeline.push_back("sleep " + seconds(s));
    now += s;
    store_state.lapse();
    if (timeline.size() > 1000) throw HostAbort{};  // a loop that never ends fails, not hangs
  }
  void check_interrupt() { call("check_interrupt"); }
  void print_line(std::string_view line) {
    call("print " + std::string(line));
    printed.emplace_back(line);
    if (line.size() > 7 && line.substr(line.size() - 7) == ": start") {
      current_ = std::stoul(std::string(line.substr(1)));
      attempt_start_ = read_clock();
    } else {
      const bool ok = line.size() > 10 && line.substr(line.size() - 10) == ": finished";
      timeline.push_back("s" + std::to_string(current_) + "@" +
                         seconds(attempt_start_ - pass_start) + (ok ? " ok" : " fail"));
      if (ok) successes[current_].push_back(read_clock());
      ++attempts_[current_];
      script(current_);
    }
    if (on_print) on_print(std::string(line));
  }
  std::vector<PassSource> pass_sources() override {
    call("pass_sources");
    pass_start = read_clock();
    ++passes_;
    attempts_.assign(sources, 0);
    std::vector<PassSource> listed;
    for (std::size_t i = 0; i < sources; ++i) {
      PassSource source;
      source.shown = "s" + std::to_string(i);
      if (pattern(i, 0) == Outcome::kFailsForGood) {
        source.refusal = "source must be a URL string, not int";
      } else {
        source.url = url(i);
      }
      listed.push_back(std::move(source));
      script(i);
    }
    return listed;
  }
  SharedChannelList channel_list() override {
    call("channel_list");
    now += cost(current_);
    const Outcome outcome = pattern(current_, attempts_[current_]);
    if (outcome == Outcome::kChannelListFails) throw AttemptFailure("channel list down");
    if (outcome == Outcome::kRecordsUnreadable) {
      return unreadable_channel_list("'int' object is not iterable");
    }
    return channel_list_of(channels, channels_are_records);
  }
  retrieval::HeaderList request_headers() override {
    call("headers");
    return {{"User-Agent", "kel/2.3"}};
  }
  Host& core_host() override { return core; }
  void run_native(const std::function<void()>& work) override {
    const bool outer = core.native;
    core.native = true;
    try {
      work();
    } catch (...) {
      core.native = outer;
      throw;
    }
    core.native = outer;
  }
  std::unique_ptr<Store> store() override { return std::make_unique<MemoryStore>(store_state); }
  void report_pass(const PassReport& report) override {
    call("report_pass");
    reported.push_back(report);
  }
  void notify(std::string_view state) noexcept override {
    call("notify " + std::string(state));
    notified.emplace_back(state);
  }
  void progress() noexcept override { calls.emplace_back("progress"); }
  void sleeping_for(double seconds) noexcept override {
    calls.push_back("sleeping_for " + std::to_string(static_cast<long long>(seconds)));
  }
  void awake() noexcept override { calls.emplace_back("awake"); }

  double read_clock() const {
    if (!real_time) return now;
    return now + std::chrono::duration<double>(std::chrono::steady_clock::now() - born_).count();
  }
  // Moves the clock so that it reads `t` now.
  void set_clock(double t) { now += t - read_clock(); }

 private:
  std::string guide_path(std::size_t source) const {
    return files / ("s" + std::to_string(source));
  }

  // Leaves the guide of the next attempt of `source` on the server: ready before any download
  // of it starts, also one ahead of its turn.
  void script(std::size_t source) {
    const std::string path = guide_path(source);
    std::remove((path + ".status").c_str());
    switch (pattern(source, attempts_[source])) {
      case Outcome::kDownloadFails:
        test_support::write_file(path + ".status", "503");
        break;
      case Outcome::kCompressedThrice:
        test_support::write_file(path, gzipped(gzipped(gzipped(kGuide))));
        break;
      case Outcome::kTruncatedGzip:
        test_support::write_file(path, gzipped(kGuide).substr(0, 20));
        break;
      default: {
        const auto own = guides.find(source);
        test_support::write_file(path, guide                 ? guide(passes_, source)
                                       : own != guides.end() ? own->second
                                                             : kGuide);
      }
    }
  }

  void call(const std::string& name) {
    calls.push_back(name);
    if (!interrupt_at.empty() && name == interrupt_at && seen_[name]++ == interrupt_after) {
      throw HostAbort{};
    }
  }

  std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
  std::size_t current_ = 0;
  std::size_t passes_ = 0;
  double attempt_start_ = 0;
  std::vector<std::size_t> attempts_;
  std::map<std::string, std::size_t> seen_;
};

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
  Service(host, host.setup()).run_pass(1, PassMode::kService);
  EXPECT_EQ(host.timeline, c.timeline);
}

Pattern first_of(std::size_t source, Outcome o) {
  return [source, o](std::size_t s, std::size_t n) {
    return s == source && n == 0 ? o : Outcome::kOk;
  };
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
             first_of(0, Outcome::kDownloadFails),
             {"s0@0 fail", "s1@10 ok", "sleep 110", "s0@130 ok", "sleep 3460"}},
        Case{"ChannelListFailsOnce",
             1,
             10,
             first_of(0, Outcome::kChannelListFails),
             {"s0@0 fail", "sleep 120", "s0@130 ok", "sleep 3460"}},
        // A provider may mend these within the hour as it mends any other broken body.
        Case{"CompressedMoreThanTwiceOnce",
             2,
             10,
             first_of(0, Outcome::kCompressedThrice),
             {"s0@0 fail", "s1@10 ok", "sleep 110", "s0@130 ok", "sleep 3460"}},
        // Read once the guide is unpacked, and retried like a channel list that fails.
        Case{"ChannelRecordsUnreadableOnce",
             1,
             10,
             first_of(0, Outcome::kRecordsUnreadable),
             {"s0@0 fail", "sleep 120", "s0@130 ok", "sleep 3460"}},
        Case{"TruncatedGzipOnce",
             1,
             10,
             first_of(0, Outcome::kTruncatedGzip),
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
        // A failure no attempt can mend (here a source that is not a string) is not retried.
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
             first_of(1, Outcome::kDownloadFails),
             {"s0@0 ok", "s1@1700 fail", "sleep 200"}},
        // However fast the failure, the retry's download is given a minute: 3340 + 120 + 60
        // leaves no minute of sleep.
        Case{"FastFailureTooLateForItsRetryMinute",
             2,
             1670,
             [](std::size_t s, std::size_t n) {
               return s == 1 && n == 0 ? Outcome::kChannelListFails : Outcome::kOk;
             },
             {"s0@0 ok", "s1@1670 fail", "sleep 260"}},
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
             first_of(0, Outcome::kDownloadFails),
             {"s0@0 fail", "s1@1150 ok", "s2@2300 ok", "sleep 150"}},
        // A pass longer than the hour still sleeps a minute.
        Case{"PassLongerThanTheHour",
             2,
             1900,
             always(Outcome::kOk),
             {"s0@0 ok", "s1@1900 ok", "sleep 60"}}),
    test_support::case_name);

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
      first_of(0, Outcome::kChannelListFails),
  };
  for (std::size_t c = 0; c < costs.size(); ++c) {
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      ScriptedHost host;
      host.sources = 3;
      host.cost = costs[c];
      host.pattern = patterns[p];
      Service service(host, host.setup());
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

// The deadline of every download that started, on the host's clock, in the order the attempts
// ran: each report holds the latest attempt of every source.
std::vector<double> deadlines(const ScriptedHost& host) {
  std::vector<double> seen;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> attempts;  // (pass, source)
  for (const PassReport& report : host.reported) {
    for (std::size_t i = 0; i < report.sources.size(); ++i) {
      const SourceReport& s = report.sources[i];
      std::size_t& known = attempts[{report.number, i}];
      if (s.attempts == known) continue;
      known = s.attempts;
      if (s.download_deadline) seen.push_back(*s.download_deadline);
    }
  }
  return seen;
}

// A download may run until a minute before the next pass, less what the sources after it in the
// first round cost when last measured (an equal share of the 3540 s for one never measured), but
// never less than a minute from its own start, after its channel list. Retries come after the
// first round and keep their whole rest.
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
      // Each channel list costs 2000 s: each download still has its minute.
      {"a minute at least",
       2000,
       always(Outcome::kOk),
       {2000 + 60, 4000 + 60, 6000 + 60, 2000 + 60, 4000 + 60, 6000 + 60}},
      // The retry waits 20 s after the first round: each pass reports its first round first.
      {"a retry",
       50,
       first_of(0, Outcome::kDownloadFails),
       {3540 - 2 * 1180, 3540 - 1180, 3540, 3540, 3540 - 100, 3540 - 50, 3540, 3540}},
  };
  for (const Row& row : rows) {
    ScriptedHost host;
    host.sources = 3;
    host.cost = each(row.cost);
    host.pattern = row.pattern;
    Service service(host, host.setup());
    service.run_pass(1, PassMode::kService);
    const double second_start = host.now;
    service.run_pass(2, PassMode::kService);
    std::vector<double> relative;
    const std::vector<double> seen = deadlines(host);
    const std::size_t first_pass = row.deadlines.size() / 2;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      relative.push_back(seen[i] - (i < first_pass ? 0 : second_start));
    }
    EXPECT_EQ(relative, row.deadlines) << row.name;
  }
}

// A slow channel service takes most of what is left of the hour: the download still has a
// minute from its own start, and a guide that comes at once is stored.
TEST(Service, ADownloadHasItsMinuteWhenTheChannelListTookMostOfTheHour) {
  ScriptedHost host;
  host.cost = each(3590);
  Service(host, host.setup()).run_pass(1, PassMode::kService);
  EXPECT_THAT(host.printed, ElementsAre("s0: start", "s0: finished"));
  EXPECT_THAT(host.timeline, ElementsAre("s0@0 ok", "sleep 60"));
  ASSERT_FALSE(host.reported.empty());
  EXPECT_EQ(host.reported.back().sources[0].download_deadline, 3590 + 60);
  EXPECT_THAT(host.stored["guide:1"], ::testing::HasSubstr("News"));
}

// "download of <url> stopped after 2 s: 0.4 MB of an unknown size at 200.0 KB/s": its figures
// agree with each other and with the rate the server sent at.
void expect_stopped_at_deadline(const std::string& line, const std::string& url,
                                double seconds_given, double bytes_per_second) {
  static const std::regex pattern(
      R"(download of (.*) stopped after (\d+) s: ([0-9.]+) MB of an unknown size at ([0-9.]+) KB/s)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
  EXPECT_EQ(m[1].str(), url);
  const double seconds = std::stod(m[2].str());
  const double megabytes = std::stod(m[3].str());
  const double kilobytes_per_second = std::stod(m[4].str());
  EXPECT_NEAR(seconds, seconds_given, 1) << line;
  // Within a factor of two or so of what was sent: a loaded machine sends slower.
  EXPECT_GT(kilobytes_per_second, bytes_per_second / 1e3 / 3) << line;
  EXPECT_LT(kilobytes_per_second, bytes_per_second / 1e3 * 2) << line;
  // The bytes are the rate times the time, give or take the rounding of both figures.
  const double kilobytes = megabytes * 1e3;
  EXPECT_NEAR(kilobytes, kilobytes_per_second * seconds,
              kilobytes_per_second * 0.5 + 50 + kilobytes * 0.1)
      << line;
}

// A source that trickles for hours, started with 4 s left of a 20 s hour (a minute's floor of
// 2 s): it is stopped at its floor, the other source is stored, no retry of it runs (it could
// not have its floor before the next pass), and the sleep is asked for before the hour is over.
TEST(Service, ATricklingSourceAtTheHoursEndLeavesTheSleepInTheHour) {
  ScriptedHost host;
  host.sources = 2;
  host.real_time = true;
  host.cost = each(0);
  host.urls[0] = test_support::server_base() + "/trickle?rate=200000&seconds=600";
  host.on_print = [&host](const std::string& line) {
    if (line == "s0: start") host.set_clock(host.pass_start + 16);
  };
  ScheduleTimes times;
  times.pass_interval_s = 20;
  times.min_sleep_s = 1;
  times.min_download_s = 2;
  times.retry_delays_s = {0.5, 1};
  Service(host, host.setup(times)).run_pass(1, PassMode::kService);
  ASSERT_EQ(host.printed.size(), 4u);
  EXPECT_EQ(host.printed[0], "s0: start");
  expect_stopped_at_deadline(host.printed[1], host.url(0), 2, 200000);
  EXPECT_THAT(std::vector<std::string>(host.printed.begin() + 2, host.printed.end()),
              ElementsAre("s1: start", "s1: finished"));
  EXPECT_THAT(host.stored["guide:1"], ::testing::HasSubstr("News"));
  ASSERT_EQ(host.sleeps_asked_at.size(), 1u);
  EXPECT_LT(host.sleeps_asked_at[0], host.pass_start + 20);
  EXPECT_EQ(host.reported.back().sources[0].attempts, 1u);
}

// A download started ahead of its turn ends by its own deadline: the share of the hour that the
// source after it leaves (8 s less a 1 s sleep, less a third of 7 s).
TEST(Service, ATricklingSourceFetchedAheadStopsAtItsShare) {
  ScriptedHost host;
  host.sources = 3;
  host.transfers = 2;
  host.real_time = true;
  host.cost = each(0);
  host.urls[1] = test_support::server_base() + "/trickle?rate=100000&seconds=30";
  ScheduleTimes times;
  times.pass_interval_s = 8;
  times.min_sleep_s = 1;
  times.min_download_s = 0.5;
  times.retry_delays_s = {};
  Service(host, host.setup(times)).run_pass(1, PassMode::kService);
  ASSERT_EQ(host.printed.size(), 6u);
  const double share = 7 - 7.0 / 3;
  expect_stopped_at_deadline(host.printed[3], host.url(1), share, 100000);
  EXPECT_EQ(host.printed[5], "s2: finished");
  ASSERT_FALSE(host.reported.empty());
  ASSERT_TRUE(host.reported.back().sources[1].download_deadline);
  EXPECT_NEAR(*host.reported.back().sources[1].download_deadline - host.pass_start, share, 0.1);
  ASSERT_EQ(host.sleeps_asked_at.size(), 1u);
  EXPECT_LT(host.sleeps_asked_at[0], host.pass_start + 8);
}

// While the loop waits for a download ahead, the watchdog hears of progress only in ticks in
// which bytes arrived: a transfer that stalls after its first bytes stops the evidence, and one
// whose body keeps arriving gives it all along.
TEST(Service, ADownloadAheadShowsProgressWhileItsBodyArrivesOnly) {
  for (const bool stalls : {true, false}) {
    SCOPED_TRACE(stalls ? "stalls" : "arrives");
    ScriptedHost host;
    host.sources = 2;
    host.transfers = 2;
    host.urls[1] = test_support::server_base() +
                   "/trickle?first=1000&seconds=1.5&rate=" + (stalls ? "0" : "4000");
    Service service(host, host.setup());
    service.configure();
    service.run_pass(1, PassMode::kOnce);
    const auto start = std::find(host.calls.begin(), host.calls.end(), "print s1: start");
    ASSERT_NE(start, host.calls.end());
    const auto end = std::find_if(start + 1, host.calls.end(),
                                  [](const std::string& c) { return c.rfind("print ", 0) == 0; });
    ASSERT_NE(end, host.calls.end());
    EXPECT_EQ(*end, "print s1: finished");
    const auto evidence = std::count(start, end, "progress");
    if (stalls) {
      // The first bytes may come in one tick or two; the stall's dozen ticks bring nothing.
      EXPECT_LE(evidence, 2);
    } else {
      EXPECT_GE(evidence, 4);
    }
  }
}

// The calls of the loop other than the clock and the interrupt checks, which may come anywhere.
std::vector<std::string> steps(const std::vector<std::string>& calls) {
  std::vector<std::string> kept;
  for (const std::string& c : calls) {
    if (c != "clock" && c != "wall_clock" && c != "check_interrupt") kept.push_back(c);
  }
  return kept;
}

TEST(Service, SaysReadyThenReportsAndPingsAroundEveryAttemptAndSleep) {
  ScriptedHost host;
  host.sources = 2;
  host.cost = each(20);
  host.pattern = first_of(1, Outcome::kDownloadFails);
  host.wall_at_start = 1619899800;  // 2021-05-01 20:10 UTC, within kGuide's programme
  // The second sleep is the one to the next pass; Ctrl-C arrives in it.
  host.interrupt_at = "sleep 3420";
  EXPECT_THROW(Service(host, host.setup()).run(), HostAbort);
  const std::string failed = "HTTP status 503 for " + host.url(1);
  // kGuide's programme ends at 21:00, 50 min after the wall clock's start.
  const std::string status_1 =
      "notify STATUS=pass 1: 1/2 sources ok, 1/1 channels with a guide, 49 min ahead (shortest "
      "49 min: one); stale: s0; s1 failed: " +
      failed;
  EXPECT_THAT(
      steps(host.calls),
      ElementsAreArray<std::string>(
          {"configure", "notify READY=1\nSTATUS=configured with 2 sources, first pass starting",
           "pass_sources",
           // The first round: the watchdog hears of each source done.
           "print s0: start", "channel_list", "headers", "print s0: finished", "progress",
           "print s1: start", "channel_list", "headers", "print " + failed, "progress",
           // The report and its status before the sleep; the watchdog hears of the sleep.
           "report_pass", status_1, "sleeping_for 120", "sleep 120", "awake",
           // The retry, 120 s after the failure.
           "print s1: start", "channel_list", "headers", "print s1: finished", "progress",
           "report_pass",
           "notify STATUS=pass 1: 2/2 sources ok, 1/1 channels with a guide, 47 min ahead "
           "(shortest 47 min: one); stale: s0, s1",
           "sleeping_for 3420", "sleep 3420"}));
  ASSERT_EQ(host.reported.size(), 2u);
  const SourceReport& retried = host.reported[1].sources[1];
  EXPECT_EQ(retried.attempts, 2u);
  EXPECT_FALSE(retried.error);
  EXPECT_DOUBLE_EQ(retried.seconds, 20);
  EXPECT_EQ(retried.bytes, kGuide.size());
  EXPECT_EQ(retried.channels_stored, 1u);
  EXPECT_EQ(host.reported[0].sources[1].error, failed);
  EXPECT_EQ(host.reported[0].sources[1].attempts, 1u);
}

TEST(Service, OnceReportsOnePassWithoutRetryOrSleep) {
  ScriptedHost host;
  host.sources = 2;
  host.pattern = always(Outcome::kDownloadFails);
  const PassReport report = Service(host, host.setup()).run_once();
  EXPECT_THAT(host.timeline, ElementsAre("s0@0 fail", "s1@10 fail"));
  ASSERT_EQ(host.reported.size(), 1u);
  EXPECT_EQ(host.reported[0].sources_ok(), 0u);
  EXPECT_EQ(report.sources.size(), 2u);
  EXPECT_EQ(report.sources[1].error, "HTTP status 503 for " + host.url(1));
  // No channel phase ran, and the channel list of records came all the same: its channel counts.
  EXPECT_EQ(steps(host.calls).back(),
            "notify STATUS=pass 1: 0/2 sources ok, 0/1 channels with a guide; s0 failed: "
            "HTTP status 503 for " +
                host.url(0) + "; s1 failed: HTTP status 503 for " + host.url(1));
}

TEST(Service, SaysHowManySourcesItWasConfiguredWith) {
  for (const auto& [sources, ready] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "READY=1\nSTATUS=configured with 0 sources, first pass starting"},
           {1, "READY=1\nSTATUS=configured with 1 source, first pass starting"},
           {3, "READY=1\nSTATUS=configured with 3 sources, first pass starting"}}) {
    ScriptedHost host;
    host.sources = sources;
    Service(host, host.setup()).run_once();
    ASSERT_FALSE(host.notified.empty());
    EXPECT_EQ(host.notified[0], ready);
  }
}

// Ctrl-C (HostAbort) at any step ends the service at once: nothing catches it, nothing else is
// printed, reported or sent.
TEST(Service, CtrlCAtEveryStepEndsTheServiceThere) {
  const std::string failed = "print <the failure of s1>";
  const std::vector<std::pair<std::string, std::size_t>> steps_to_interrupt = {
      {"configure", 0},
      {"pass_sources", 0},
      {"check_interrupt", 0},
      {"clock", 0},
      {"print s0: start", 0},
      {"channel_list", 0},
      {"headers", 0},
      {"print s0: finished", 0},
      {"print s1: start", 0},
      {"headers", 1},
      {failed, 0},
      {"report_pass", 0},
      {"sleep 120", 0},
      {"channel_list", 2},
      {"check_interrupt", 9},
      {"sleep 3420", 0},
      {"pass_sources", 1}};
  for (const auto& [step, after] : steps_to_interrupt) {
    ScriptedHost host;
    host.sources = 2;
    host.cost = each(20);
    host.pattern = first_of(1, Outcome::kDownloadFails);
    host.interrupt_at = step == failed ? "print HTTP status 503 for " + host.url(1) : step;
    host.interrupt_after = after;
    EXPECT_THROW(Service(host, host.setup()).run(), HostAbort) << step;
    EXPECT_EQ(host.calls.back(), host.interrupt_at);
  }
}

// Ctrl-C met by the download itself (the core host's interrupt check) ends the service too.
TEST(Service, CtrlCInADownloadEndsTheService) {
  ScriptedHost host;
  host.core.abort_after = 0;
  EXPECT_THROW(Service(host, host.setup()).run(), HostAbort);
  EXPECT_THAT(host.printed, ElementsAre("s0: start"));
  EXPECT_TRUE(host.reported.empty());
}

// A programme of a scripted guide: its channel, and its start and stop (none: no stop attribute)
// in seconds from a given time.
struct Programme {
  std::string channel;
  std::int64_t start = 0;
  std::optional<std::int64_t> stop;
};

std::string xmltv_time(std::int64_t t) {
  const std::time_t time = t;
  std::tm tm{};
  gmtime_r(&time, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S +0000", &tm);
  return text;
}

std::string xmltv(const std::vector<Programme>& programmes, std::int64_t from) {
  std::string guide = "<?xml version=\"1.0\"?>\n<tv>\n";
  for (const Programme& p : programmes) {
    guide +=
        "<programme channel=\"" + p.channel + "\" start=\"" + xmltv_time(from + p.start) + "\"";
    if (p.stop) guide += " stop=\"" + xmltv_time(from + *p.stop) + "\"";
    guide += "><title>T</title></programme>\n";
  }
  return guide + "</tv>\n";
}

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kWall = 1767268800;  // 2026-01-01 12:00 UTC

// Each channel's horizon is where its stored guide ends (its latest stop, or a start without a
// stop) seen from the end of the pass; a channel whose guide is all in the past has none, and a
// listed id that no guide carries is named with the ids it may have meant.
TEST(ServiceCoverage, ReportsHorizonsAndTheChannelsWithoutAGuide) {
  ScriptedHost host;
  host.sources = 2;
  host.cost = each(0);
  host.wall_at_start = kWall;
  host.channels = listed({"a", "b", "c", "BBC1.uk", ""});
  host.guide = [](std::size_t, std::size_t source) {
    if (source == 0) {
      return xmltv({{"a", -kHour, 3 * kDay}, {"b", -kHour, 0}, {"b", 2 * kHour, std::nullopt}},
                   kWall);
    }
    return xmltv({{"a", 0, kDay}, {"c", -2 * kHour, -kHour}, {"bbc1.uk", 0, 5 * kHour}}, kWall);
  };
  const PassReport report = Service(host, host.setup()).run_once();
  ASSERT_EQ(report.sources.size(), 2u);
  EXPECT_DOUBLE_EQ(report.ended_at, static_cast<double>(kWall));

  const SourceReport& first = report.sources[0];
  EXPECT_EQ(first.coverage.latest_end, kWall + 3 * kDay);
  EXPECT_EQ(first.coverage.shortest, (monitoring::ChannelHorizon{"b", 2 * kHour}));
  EXPECT_EQ(first.coverage.median, 2 * kHour);  // the lower of the two
  const SourceReport& second = report.sources[1];
  EXPECT_EQ(second.coverage.latest_end, kWall + kDay);
  EXPECT_EQ(second.coverage.shortest, (monitoring::ChannelHorizon{"c", -kHour}));
  EXPECT_EQ(second.coverage.median, -kHour);
  EXPECT_FALSE(first.stale);
  EXPECT_FALSE(second.stale);

  // a: the second source's guide replaced the first's; c: its guide has run out.
  EXPECT_EQ(report.channels_listed, 4u);
  EXPECT_EQ(report.channels_with_guide, 2u);
  EXPECT_EQ(report.channels_without_guide, 2u);
  EXPECT_THAT(report.without_guide, ElementsAre("c", "BBC1.uk"));
  EXPECT_EQ(report.median_horizon, 2 * kHour);
  EXPECT_EQ(report.shortest, (monitoring::ChannelHorizon{"b", 2 * kHour}));
  // c is carried, if with nothing ahead; BBC1.uk is not, but bbc1.uk is.
  EXPECT_EQ(report.uncarried, 1u);
  ASSERT_EQ(report.near_misses.size(), 1u);
  EXPECT_EQ(monitoring::near_miss_message(report.near_misses[0]),
            "no guide for BBC1.uk; bbc1.uk is in s1");
  EXPECT_EQ(
      host.notified.back(),
      "STATUS=pass 1: 2/2 sources ok, 2/4 channels with a guide, 2 h ahead (shortest 2 h: b)");
  EXPECT_TRUE(host.core.warnings.empty());
}

// The channels without a guide are named up to a bound, and all of them counted.
TEST(ServiceCoverage, NamesAtMostSoManyChannelsWithoutAGuide) {
  ScriptedHost host;
  host.cost = each(0);
  host.wall_at_start = kWall;
  std::vector<std::string> tvgids;
  for (std::size_t i = 0; i < kNamedChannelsAtMost + 5; ++i)
    tvgids.push_back("x" + std::to_string(i));
  host.channels = listed(tvgids);
  host.guide = [](std::size_t, std::size_t) { return xmltv({{"other", 0, kDay}}, kWall); };
  const PassReport report = Service(host, host.setup()).run_once();
  EXPECT_EQ(report.channels_listed, kNamedChannelsAtMost + 5);
  EXPECT_EQ(report.channels_with_guide, 0u);
  EXPECT_EQ(report.channels_without_guide, kNamedChannelsAtMost + 5);
  ASSERT_EQ(report.without_guide.size(), kNamedChannelsAtMost);
  EXPECT_EQ(report.without_guide.back(), "x" + std::to_string(kNamedChannelsAtMost - 1));
  EXPECT_EQ(report.uncarried, kNamedChannelsAtMost + 5);
  EXPECT_EQ(report.near_misses.size(), kNamedChannelsAtMost);
  EXPECT_FALSE(report.median_horizon);
  // It stored no programmes at all: stale.
  EXPECT_EQ(host.notified.back(),
            "STATUS=pass 1: 1/1 sources ok, 0/45 channels with a guide; stale: s0");
}

// A source that shrinks or goes stale is one WARNING record when it does and one when it
// recovers, none while it stays so; a failed pass changes nothing. Passes are an hour apart.
TEST(ServiceCoverage, WarnsOnceWhenASourceGoesStaleOrShrinksAndOnceWhenItRecovers) {
  struct PassScript {
    std::size_t channels;  // of the four listed, those the guide carries
    std::int64_t horizon;  // of every channel
    bool fails;
    std::vector<std::string> warnings;  // their beginnings, up to the first ':'
    bool stale;
    bool shrunk;
  };
  const std::vector<PassScript> passes = {
      {4, 2 * kDay, false, {}, false, false},
      {4, 2 * kDay, false, {}, false, false},
      {2, 2 * kDay, false, {"s0 has shrunk"}, false, true},
      {2, 2 * kDay, false, {}, false, true},
      {2, 2 * kDay, true, {}, false, true},
      {4, 6 * kHour, false, {"s0 is stale", "s0 is no longer shrunk"}, true, false},
      {4, 6 * kHour, false, {}, true, false},
      {4, 2 * kDay, false, {"s0 is no longer stale"}, false, false},
  };
  ScriptedHost host;
  host.cost = each(0);
  host.wall_at_start = kWall;
  host.channels = listed({"a", "b", "c", "d"});
  host.pattern = [&passes, &host](std::size_t, std::size_t) {
    return passes.at(host.reported.size()).fails ? Outcome::kDownloadFails : Outcome::kOk;
  };
  host.guide = [&passes](std::size_t pass, std::size_t) {
    const PassScript& p = passes.at(pass - 1);
    std::vector<Programme> programmes;
    for (std::size_t c = 0; c < p.channels; ++c) {
      programmes.push_back({std::string(1, static_cast<char>('a' + c)), 0, p.horizon});
    }
    return xmltv(programmes, kWall + static_cast<std::int64_t>(pass - 1) * kHour);
  };
  ScheduleTimes times;
  times.retry_delays_s.clear();  // one attempt per pass
  Service service(host, host.setup(times));
  for (std::size_t n = 0; n < passes.size(); ++n) {
    SCOPED_TRACE("pass " + std::to_string(n + 1));
    host.core.warnings.clear();
    const PassReport report = service.run_pass(n + 1, PassMode::kService);
    std::vector<std::string> seen;
    // The records of the source's health; those of the guides it holds meanwhile aside.
    for (const std::string& w : host.core.warnings) {
      if (w.rfind("holding ", 0) != 0) seen.push_back(w.substr(0, w.find(':')));
    }
    EXPECT_EQ(seen, passes[n].warnings);
    EXPECT_EQ(report.sources[0].stale, passes[n].stale);
    EXPECT_EQ(report.sources[0].shrunk, passes[n].shrunk);
    const bool named = host.notified.back().find("; stale: s0") != std::string::npos;
    EXPECT_EQ(named, passes[n].stale);
  }
}

// With a metrics file the pass's figures are there after it; a file that cannot be written is
// one WARNING record per pass, and the passes go on.
TEST(ServiceCoverage, RewritesTheMetricsFileAfterEveryPass) {
  ScriptedHost host;
  host.cost = each(0);
  host.wall_at_start = kWall;
  host.metrics = host.files / "epg.prom";
  host.guide = [](std::size_t, std::size_t) { return xmltv({{"one", 0, kDay}}, kWall); };
  Service service(host, host.setup());
  service.configure();
  service.run_pass(1, PassMode::kService);
  const std::string text = test_support::read_file(*host.metrics);
  EXPECT_NE(text.find("epg_source_up{source=\"s0\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("epg_source_horizon_seconds{source=\"s0\"} 86400\n"), std::string::npos);
  EXPECT_NE(text.find("epg_source_last_success_timestamp_seconds{source=\"s0\"} 1767268800\n"),
            std::string::npos);
  EXPECT_NE(text.find("epg_pass_channels_with_guide 1\n"), std::string::npos);
  EXPECT_TRUE(host.core.warnings.empty());
  // A pass in which the source fails leaves its latest success where it was.
  host.pattern = always(Outcome::kDownloadFails);
  service.run_pass(2, PassMode::kOnce);
  EXPECT_EQ(host.reported.back().sources[0].last_success, kWall);
  const std::string failed = test_support::read_file(*host.metrics);
  EXPECT_NE(failed.find("epg_source_up{source=\"s0\"} 0\n"), std::string::npos) << failed;
  EXPECT_NE(failed.find("epg_source_last_success_timestamp_seconds{source=\"s0\"} 1767268800\n"),
            std::string::npos)
      << failed;

  ScriptedHost broken;
  broken.cost = each(0);
  broken.wall_at_start = kWall;
  broken.metrics = broken.files / "missing/epg.prom";
  broken.guide = host.guide;
  Service going_on(broken, broken.setup());
  going_on.configure();
  going_on.run_pass(1, PassMode::kService);
  going_on.run_pass(2, PassMode::kService);
  ASSERT_EQ(broken.core.warnings.size(), 2u);
  EXPECT_EQ(broken.core.warnings[0], "metrics not written: cannot open " +
                                         broken.files / "missing/" + ": No such file or directory");
  EXPECT_EQ(broken.reported.size(), 2u);
}

// Downloads ahead of their turn. "headers" marks each download that starts: those ahead when
// the channel list of the source at its turn is in, then that source's own unless it was started
// ahead.
std::vector<std::string> downloads(const std::vector<std::string>& calls) {
  std::vector<std::string> kept;
  for (const std::string& c : calls) {
    if (c == "headers" || (c.rfind("print ", 0) == 0 && c.find(": start") != std::string::npos)) {
      kept.push_back(c);
    }
  }
  return kept;
}

TEST(ServiceAhead, StartsTheNextSourcesOnceTheChannelListIsInUpToTheBound) {
  ScriptedHost host;
  host.sources = 5;
  host.transfers = 3;
  Service service(host, host.setup());
  service.configure();
  service.run_pass(1, PassMode::kOnce);
  EXPECT_THAT(downloads(host.calls), ElementsAre("print s0: start", "headers", "headers", "headers",
                                                 "print s1: start", "headers", "print s2: start",
                                                 "headers", "print s3: start", "print s4: start"));
  for (std::size_t s = 0; s < 5; ++s) {
    EXPECT_EQ(host.requests(s), 1u) << s;
    EXPECT_THAT(host.stored["guide:1"], ::testing::HasSubstr("News"));
  }
  EXPECT_EQ(host.reported.back().sources_ok(), 5u);
}

TEST(ServiceAhead, OneTransferAtOnceDownloadsEverySourceAtItsTurn) {
  ScriptedHost host;
  host.sources = 3;
  host.transfers = 1;
  Service service(host, host.setup());
  service.configure();
  service.run_pass(1, PassMode::kOnce);
  EXPECT_THAT(downloads(host.calls), ElementsAre("print s0: start", "headers", "print s1: start",
                                                 "headers", "print s2: start", "headers"));
}

// A source whose channel list fails starts nothing and drops its own download; its retry, like
// every retry, downloads at its turn.
TEST(ServiceAhead, AFailedChannelListDropsItsDownloadAndRetriesDownloadAtTheirTurn) {
  ScriptedHost host;
  host.sources = 4;
  host.transfers = 3;
  host.pattern = [](std::size_t s, std::size_t n) {
    if (n > 0) return Outcome::kOk;
    return s == 1 ? Outcome::kChannelListFails : s == 2 ? Outcome::kDownloadFails : Outcome::kOk;
  };
  Service service(host, host.setup());
  service.configure();
  service.run_pass(1, PassMode::kService);
  EXPECT_THAT(downloads(host.calls),
              ElementsAre("print s0: start", "headers", "headers", "headers", "print s1: start",
                          "print s2: start", "headers", "print s3: start", "print s1: start",
                          "headers", "print s2: start", "headers"));
  EXPECT_EQ(host.requests(2), 2u);
  EXPECT_EQ(host.requests(3), 1u);
  EXPECT_EQ(host.reported.back().sources_ok(), 4u);
}

// Reckoned when the download starts: the next pass less a minute, less what the sources after it
// take (an equal share of the hour each, none measured yet).
TEST(ServiceAhead, ADeadlineIsReckonedWhenItsDownloadStartsFromTheSourcesAfterIt) {
  ScriptedHost host;
  host.sources = 4;
  host.transfers = 3;
  Service service(host, host.setup());
  service.configure();
  service.run_pass(1, PassMode::kOnce);
  const double share = (3600 - 60) / 4.0;
  ASSERT_EQ(host.reported.size(), 1u);
  std::vector<double> ahead;
  for (std::size_t s = 1; s < 4; ++s)
    ahead.push_back(*host.reported[0].sources[s].download_deadline);
  EXPECT_THAT(ahead, ElementsAre(3540 - 2 * share, 3540 - share, 3540));
}

TEST(ServiceAhead, CtrlCAtAnyStepEndsThePassWithItsDownloads) {
  for (const auto& [step, after] :
       std::vector<std::pair<std::string, std::size_t>>{{"headers", 1},
                                                        {"headers", 2},
                                                        {"print s1: start", 0},
                                                        {"headers", 3},
                                                        {"print s2: finished", 0}}) {
    SCOPED_TRACE(step + " " + std::to_string(after));
    ScriptedHost host;
    host.sources = 5;
    host.transfers = 3;
    host.urls[3] = test_support::server_base() + "/trickle?rate=1000&seconds=30";
    host.interrupt_at = step;
    host.interrupt_after = after;
    const auto started = std::chrono::steady_clock::now();
    Service service(host, host.setup());
    service.configure();
    EXPECT_THROW(service.run_pass(1, PassMode::kService), HostAbort);
    EXPECT_EQ(host.calls.back(), step);
    // The trickling download ahead was stopped, not waited for to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

// A guide of one programme of `channel`, ending at `stop` (XMLTV time, UTC).
std::string guide_of(const std::string& channel, const std::string& stop = "20210501210000") {
  return "<?xml version=\"1.0\"?>\n<tv><programme channel=\"" + channel +
         "\" start=\"20210501200000 +0000\" stop=\"" + stop +
         " +0000\"><title>News</title></programme></tv>\n";
}

// Two sources, each the only one with programmes for its own channel: s0 for "one" (guide:u1,
// guide:1), s1 for "two" (guide:u2, guide:2).
void two_sources_two_channels(ScriptedHost& host) {
  host.sources = 2;
  host.channels = {channel("one", "u1", "1"), channel("two", "u2", "2")};
  host.guides[0] = guide_of("one");
  host.guides[1] = guide_of("two");
}

Pattern fails(std::size_t source) {
  return [source](std::size_t s, std::size_t) {
    return s == source ? Outcome::kDownloadFails : Outcome::kOk;
  };
}

std::vector<std::string> keys_of(std::size_t source) {
  return source == 0 ? std::vector<std::string>{"guide:1", "guide:u1"}
                     : std::vector<std::string>{"guide:2", "guide:u2"};
}

std::vector<std::string> holding_warnings(const ScriptedHost& host) {
  std::vector<std::string> kept;
  for (const std::string& w : host.core.warnings) {
    if (w.rfind("holding ", 0) == 0) kept.push_back(w);
  }
  return kept;
}

// A source stored in pass 1 fails all of pass 2, first or last of the two: its channels keep
// their guide (no [] from the other source, nor from its own retries), one round of EXPIREs at
// the pass's end renews exactly its keys, and the report, the STATUS and one WARNING say so.
class HeldWhenItFails : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HeldWhenItFails, KeepsAndRenewsTheFailedSourcesGuides) {
  const std::size_t failing = GetParam();
  const std::size_t other = 1 - failing;
  ScriptedHost host;
  two_sources_two_channels(host);
  Service service(host, host.setup());
  service.run_pass(1, PassMode::kService);
  ASSERT_EQ(host.reported.back().sources_ok(), 2u);
  EXPECT_TRUE(host.store_state.expire_rounds.empty());  // nothing to hold after a good pass
  const std::size_t emptied_in_pass_1 = host.store_state.emptied.size();
  const std::size_t warnings_in_pass_1 = host.core.warnings.size();

  host.pattern = fails(failing);
  service.run_pass(2, PassMode::kService);
  for (const std::string& key : keys_of(failing)) {
    EXPECT_THAT(host.stored[key], ::testing::HasSubstr("News")) << key;
    EXPECT_EQ(host.store_state.expiry[key], 4000) << key;
  }
  EXPECT_THAT(std::vector<std::string>(host.store_state.emptied.begin() + emptied_in_pass_1,
                                       host.store_state.emptied.end()),
              ::testing::IsEmpty());
  // Every current guide at the pass's start, then those nothing rewrote at its end.
  EXPECT_THAT(host.store_state.expire_rounds,
              ElementsAre(ElementsAre("guide:1", "guide:2", "guide:u1", "guide:u2"),
                          ElementsAreArray(keys_of(failing))));
  const PassReport& report = host.reported.back();
  EXPECT_EQ(report.sources[failing].channels_held, 1u);
  EXPECT_EQ(report.sources[other].channels_held, 0u);
  // The held count after the channels, the failed source at the end (its guide is not 12 h
  // long, so both sources are stale too).
  EXPECT_THAT(host.notified.back(), ::testing::HasSubstr(", 1 channel held; stale: s0, s1; s" +
                                                         std::to_string(failing) + " failed: "));
  const std::vector<std::string> warnings(host.core.warnings.begin() + warnings_in_pass_1,
                                          host.core.warnings.end());
  ASSERT_EQ(warnings.size(), 1u);
  // Stored in pass 1, an hour and more before the end of pass 2 and its retries.
  EXPECT_EQ(warnings[0], "holding 1 guide of s" + std::to_string(failing) +
                             " stored 1 h ago: it failed this pass");
}

INSTANTIATE_TEST_SUITE_P(FirstOrLast, HeldWhenItFails, ::testing::Values(0, 1));

// What lets a held guide go: its channel dropped from the channel list, its end passed, 24 hours
// since it was stored. The first row holds, for contrast.
struct LetGoCase {
  std::string name;
  bool drop_channel;
  double wall_step;  // added to the wall clock between the passes
  std::string stop;  // of s0's guide
  bool held;
};

void PrintTo(const LetGoCase& c, std::ostream* os) { *os << c.name; }

class LetGo : public ::testing::TestWithParam<LetGoCase> {};

TEST_P(LetGo, OnlyCurrentGuidesOfListedChannelsAreHeld) {
  const LetGoCase& c = GetParam();
  ScriptedHost host;
  two_sources_two_channels(host);
  host.guides[0] = guide_of("one", c.stop);
  Service service(host, host.setup());
  service.run_pass(1, PassMode::kService);
  host.pattern = fails(0);
  host.wall_at_start += c.wall_step;
  if (c.drop_channel) host.channels = {channel("two", "u2", "2")};
  service.run_pass(2, PassMode::kService);
  const PassReport& report = host.reported.back();
  EXPECT_EQ(report.sources[0].channels_held, c.held ? 1u : 0u);
  EXPECT_EQ(holding_warnings(host).size(), c.held ? 1u : 0u);
  // The round at the pass's end, just before its sleep, renews only what is held.
  ASSERT_GE(host.timeline.size(), 2u);
  EXPECT_EQ(host.timeline[host.timeline.size() - 2] == "renew 2", c.held);
  const std::string ledger = test_support::read_file(host.files / "work/held-guides.txt");
  EXPECT_EQ(ledger.find("guide:u1") != std::string::npos, c.held) << ledger;
  // A listed channel let go is open to the other source's [] again.
  if (!c.held && !c.drop_channel) EXPECT_EQ(host.stored["guide:u1"], "[]");
  if (c.held) EXPECT_THAT(host.stored["guide:u1"], ::testing::HasSubstr("News"));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LetGo,
    ::testing::Values(LetGoCase{"CurrentAndListed", false, 0, "20210501210000", true},
                      LetGoCase{"ChannelDropped", true, 0, "20210501210000", false},
                      // Pass 2 begins at 22:00, an hour after the programme ended.
                      LetGoCase{"Ended", false, 3600, "20210501210000", false},
                      // Ends in ten days, but pass 2 is 25 hours after it was stored.
                      LetGoCase{"StoredOverADayAgo", false, 24 * 3600, "20210511000000", false},
                      LetGoCase{"StoredUnderADayAgo", false, 22 * 3600, "20210511000000", true}),
    [](const auto& info) { return info.param.name; });

// One WARNING per source whose guides are held, with why; both sources' keys in one round.
TEST(ServiceHold, SaysPerSourceWhyItsGuidesAreHeld) {
  ScriptedHost host;
  two_sources_two_channels(host);
  Service service(host, host.setup());
  service.run_pass(1, PassMode::kService);
  host.pattern = fails(0);
  host.guides[1] = guide_of("three");  // s1 comes through, without programmes for "two"
  service.run_pass(2, PassMode::kOnce);
  ASSERT_FALSE(host.store_state.expire_rounds.empty());
  EXPECT_THAT(host.store_state.expire_rounds.back(),
              ElementsAre("guide:1", "guide:u1", "guide:2", "guide:u2"));
  EXPECT_THAT(holding_warnings(host),
              ElementsAre("holding 1 guide of s0 stored 1 h ago: it failed this pass",
                          "holding 1 guide of s1 stored 1 h ago: it had no programmes for them "
                          "this pass"));
  const PassReport& report = host.reported.back();
  EXPECT_EQ(report.sources[0].channels_held, 1u);
  EXPECT_EQ(report.sources[1].channels_held, 1u);
  EXPECT_EQ(report.channels_held(), 2u);
  EXPECT_THAT(host.notified.back(), ::testing::HasSubstr(", 2 channels held"));
}

// The renewal's round as the store answers it: a key EXPIRE does not find is gone and let go; a
// failed round is one WARNING per pass and the pass goes on, the ledger keeping its keys.
TEST(ServiceHold, ARenewalThatFailsOrFindsKeysGoneCostsNoPass) {
  for (const std::string how : {"keys gone", "round fails"}) {
    SCOPED_TRACE(how);
    ScriptedHost host;
    two_sources_two_channels(host);
    Service service(host, host.setup());
    service.run_pass(1, PassMode::kService);
    host.pattern = fails(0);
    if (how == "keys gone") {
      host.stored.erase("guide:1");
      host.stored.erase("guide:u1");
    } else {
      host.store_state.expire_fails = true;
    }
    service.run_pass(2, PassMode::kOnce);
    ASSERT_FALSE(host.store_state.expire_rounds.empty());
    const std::string ledger = test_support::read_file(host.files / "work/held-guides.txt");
    if (how == "keys gone") {
      EXPECT_EQ(host.reported.back().sources[0].channels_held, 0u);
      EXPECT_THAT(holding_warnings(host), ::testing::IsEmpty());
      EXPECT_EQ(ledger.find("guide:u1"), std::string::npos);
    } else {
      // Tried again before every step and at the end, and told once: the pass's first round.
      EXPECT_GT(host.store_state.expire_rounds.size(), 2u);
      std::vector<std::string> told;
      for (const std::string& w : host.core.warnings) {
        if (w.rfind("cannot renew", 0) == 0) told.push_back(w);
      }
      EXPECT_THAT(told, ElementsAre("cannot renew the expiry of 4 held guides: Redis at "
                                    "127.0.0.1:6378: timed out"));
      EXPECT_NE(ledger.find("guide:u1"), std::string::npos);
    }
    // The next pass still runs, and holds again once the round is answered.
    host.store_state.expire_fails = false;
    host.stored["guide:1"] = host.stored["guide:u1"] = "[...]";
    service.run_pass(3, PassMode::kOnce);
    EXPECT_EQ(host.reported.back().sources[0].channels_held, how == "keys gone" ? 0u : 1u);
  }
}

// The ledger's file is what a new Service (a restart) holds from; a garbage one is ignored with
// one WARNING naming it, and replaced at the end of the pass.
TEST(ServiceHold, ANewServiceHoldsWhatTheLedgerFileSays) {
  for (const bool garbage : {false, true}) {
    SCOPED_TRACE(garbage ? "garbage" : "as written");
    ScriptedHost host;
    two_sources_two_channels(host);
    Service(host, host.setup()).run_pass(1, PassMode::kService);
    const std::string path = host.files / "work/held-guides.txt";
    ASSERT_NE(test_support::read_file(path).find("guide:u1"), std::string::npos);
    if (garbage) test_support::write_file(path, "7\n");
    host.pattern = fails(0);
    host.core.warnings.clear();
    const PassReport report = Service(host, host.setup()).run_once();
    EXPECT_EQ(report.sources[0].channels_held, garbage ? 0u : 1u);
    if (garbage) {
      ASSERT_FALSE(host.core.warnings.empty());
      EXPECT_EQ(host.core.warnings[0],
                "ignoring " + path + ": line 1: not a ledger of held guides");
      EXPECT_EQ(host.stored["guide:u1"], "[]");
    } else {
      EXPECT_THAT(host.stored["guide:u1"], ::testing::HasSubstr("News"));
    }
    EXPECT_EQ(test_support::read_file(path).rfind("epg held guides 1\n", 0), 0u);
  }
}

// Under the systemd unit /tmp is emptied at every start: the ledger kept in the state directory
// outlives the work directory, and a new Service holds from it.
TEST(ServiceHold, ALedgerInTheStateDirectoryOutlivesTheWorkDirectory) {
  ScriptedHost host;
  two_sources_two_channels(host);
  ServiceSetup setup = host.setup();
  host.state_dir = host.files / "state";
  ASSERT_EQ(::mkdir(host.state_dir.c_str(), 0700), 0);
  Service service(host, setup);
  service.run_once();
  EXPECT_NE(test_support::read_file(host.state_dir + "/held-guides.txt").find("guide:u1"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(setup.work_dir + "/held-guides.txt"));
  std::filesystem::remove_all(setup.work_dir);  // a restart of the unit: a new, empty /tmp
  host.pattern = fails(0);
  const PassReport report = Service(host, setup).run_once();
  EXPECT_EQ(report.sources[0].channels_held, 1u);
  EXPECT_THAT(host.stored["guide:u1"], ::testing::HasSubstr("News"));
}

TEST(ServiceHold, TheLedgerDirectoryIsTheFirstAbsoluteStateDirectory) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {nullptr, ""},
      {"", ""},
      {"/var/lib/epg", "/var/lib/epg"},
      {"/var/lib/epg:/var/lib/other", "/var/lib/epg"},
      {"var/lib/epg", ""},
      {":/var/lib/epg", ""},
      {"/", ""},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value == nullptr ? "(unset)" : value);
    const char* set = value;
    EXPECT_EQ(ledger_directory([set](const char* name) {
                return std::string(name) == "STATE_DIRECTORY" ? set : nullptr;
              }),
              expected);
  }
}

// A pass without a channel phase (every source failed) holds and reports by the channel list
// fetched last.
TEST(ServiceHold, APassWhereEverySourceFailsHoldsByTheLastChannelList) {
  ScriptedHost host;
  two_sources_two_channels(host);
  Service service(host, host.setup());
  service.run_pass(1, PassMode::kService);
  host.pattern = always(Outcome::kDownloadFails);
  host.channels = {channel("two", "u2", "2")};
  service.run_pass(2, PassMode::kOnce);
  ASSERT_FALSE(host.store_state.expire_rounds.empty());
  EXPECT_EQ(host.store_state.expire_rounds.back(), keys_of(1));
  EXPECT_EQ(host.reported.back().channels_held(), 1u);
  // The report reads the same list: the channel it dropped is not counted.
  EXPECT_EQ(host.reported.back().channels_listed, 1u);
  EXPECT_EQ(host.reported.back().channels_with_guide, 1u);
}

// What another attempt may mend, by the step that failed and what it threw.
struct MendCase {
  const char* name;
  AttemptStage stage;
  std::exception_ptr failure;
  bool mendable;
};

class MayMend : public ::testing::TestWithParam<MendCase> {};

TEST_P(MayMend, OnlyFailuresBeforeTheChannelPhaseThatAreNotTheHostsOwn) {
  EXPECT_EQ(may_mend(GetParam().stage, GetParam().failure), GetParam().mendable);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MayMend,
    ::testing::Values(
        MendCase{"HttpStatus", AttemptStage::kDownload,
                 std::make_exception_ptr(DownloadError("HTTP status 503 for u")), true},
        MendCase{"GzipFails", AttemptStage::kDownload,
                 std::make_exception_ptr(CommandError({"gzip", "-fdk", "g.gz"}, 1, "")), true},
        MendCase{"FullDiskOfOurOwnWrite", AttemptStage::kDownload,
                 std::make_exception_ptr(
                     Error("no space left on the work directory's filesystem: cannot write x")),
                 true},
        MendCase{"FullDiskAsOsError", AttemptStage::kDownload,
                 std::make_exception_ptr(os_error(ENOSPC, "cannot write x", "x")), true},
        MendCase{"VanishedFile", AttemptStage::kDownload,
                 std::make_exception_ptr(os_error(ENOENT, "cannot open x", "x")), true},
        MendCase{"CompressedMoreThanTwice", AttemptStage::kDownload,
                 std::make_exception_ptr(Error("guide from u is compressed more than twice")),
                 true},
        MendCase{"ConfigurationError", AttemptStage::kDownload,
                 std::make_exception_ptr(ConfigError("sources is not a list")), false},
        MendCase{"ChannelListNotRecords", AttemptStage::kChannelList,
                 std::make_exception_ptr(AttemptFailure("'int' object is not iterable")), true},
        MendCase{"ChannelServiceDown", AttemptStage::kChannelList,
                 std::make_exception_ptr(DownloadError("cannot download u")), true},
        MendCase{"SourceNotAString", AttemptStage::kSource,
                 std::make_exception_ptr(AttemptFailure("source must be a URL string, not int")),
                 false},
        MendCase{"HeadersUnreadable", AttemptStage::kHostSetting,
                 std::make_exception_ptr(AttemptFailure("'int' object has no attribute 'items'")),
                 false},
        MendCase{"WorkDirRefused", AttemptStage::kWorkDir,
                 std::make_exception_ptr(os_error(ELOOP, "cannot open /tmp/kel", "/tmp/kel")),
                 false},
        MendCase{"ChannelPhase", AttemptStage::kChannelPhase,
                 std::make_exception_ptr(Error("channel record has no 'id'")), false}),
    test_support::case_name);

}  // namespace
}  // namespace epg

namespace epg {
namespace {

// Far enough ahead that every guide stays current through the passes of a test.
const std::string kLaterStop = "20210511000000";

// A channel record as one field of a JSON object reads: every lookup fails.
guide::ChannelRecord unreadable_record() {
  guide::ChannelRecord record;
  const auto failed = [] {
    return guide::LookedUp{std::nullopt,
                           std::make_exception_ptr(Error("channel record is not a mapping"))};
  };
  record.tvgid = failed();
  record.uid = failed();
  record.id = failed();
  record.label = "None";
  return record;
}

// The store's keys lapse on the host's clock. An outage of one source, or of every source,
// through three passes of retries lets none of their keys lapse, and every report handed over
// meanwhile counts both channels of the channel list, each with its guide.
TEST(ServiceHold, AnOutageThroughThreePassesOfRetriesLetsNoKeyLapse) {
  for (const bool every : {false, true}) {
    SCOPED_TRACE(every ? "every source fails" : "s0 fails");
    ScriptedHost host;
    two_sources_two_channels(host);
    host.guides[0] = guide_of("one", kLaterStop);
    host.guides[1] = guide_of("two", kLaterStop);
    Service service(host, host.setup());
    service.run_pass(1, PassMode::kService);
    const std::size_t reports_of_pass_1 = host.reported.size();
    host.pattern = every ? always(Outcome::kDownloadFails) : fails(0);
    for (std::size_t pass = 2; pass <= 4; ++pass) service.run_pass(pass, PassMode::kService);
    EXPECT_THAT(host.store_state.lapsed, ::testing::IsEmpty());
    for (const std::string key : {"guide:1", "guide:u1", "guide:2", "guide:u2"}) {
      EXPECT_THAT(host.stored[key], ::testing::HasSubstr("News")) << key;
    }
    ASSERT_GT(host.reported.size(), reports_of_pass_1 + 3);
    for (std::size_t i = reports_of_pass_1; i < host.reported.size(); ++i) {
      EXPECT_EQ(host.reported[i].channels_listed, 2u) << i;
      EXPECT_EQ(host.reported[i].channels_with_guide, 2u) << i;
    }
    EXPECT_EQ(host.reported.back().channels_held(), every ? 2u : 1u);
  }
}

// A pass that runs past the expiry (seventy sources whose channel lists take the minute they may
// take): the held guides are renewed again before the attempt that could otherwise outlast them,
// and no key lapses, in that pass or in the next, where their source fails.
TEST(ServiceHold, APassLongerThanTheExpiryRenewsBeforeItsKeysLapse) {
  ScriptedHost host;
  host.sources = 70;
  host.cost = each(60);
  host.guides[0] = guide_of("one", kLaterStop);
  for (std::size_t i = 1; i < host.sources; ++i) host.guides[i] = guide_of("other", kLaterStop);
  Service service(host, host.setup());
  service.run_pass(1, PassMode::kService);
  host.pattern = fails(0);
  service.run_pass(2, PassMode::kService);
  EXPECT_THAT(host.store_state.lapsed, ::testing::IsEmpty());
  EXPECT_THAT(host.stored["guide:u1"], ::testing::HasSubstr("News"));
  EXPECT_EQ(host.reported.back().sources[0].channels_held, 1u);
}

// A channel service that answers with something other than a list of records (a 503 with a
// JSON object, as a decoded body) in a pass where a source fails lets no held guide go: the
// hold and the report keep to the latest list of records.
TEST(ServiceHold, AChannelListThatIsNotOneOfRecordsLetsNothingGo) {
  ScriptedHost host;
  two_sources_two_channels(host);
  Service service(host, host.setup());
  service.run_pass(1, PassMode::kService);
  host.pattern = fails(0);
  host.channels = {unreadable_record()};
  host.channels_are_records = false;
  service.run_pass(2, PassMode::kOnce);
  const std::string ledger = test_support::read_file(host.files / "work/held-guides.txt");
  EXPECT_NE(ledger.find("guide:u1"), std::string::npos) << ledger;
  EXPECT_THAT(host.stored["guide:u1"], ::testing::HasSubstr("News"));
  const PassReport& report = host.reported.back();
  EXPECT_EQ(report.sources[0].channels_held, 1u);
  EXPECT_EQ(report.channels_listed, 2u);
  EXPECT_EQ(report.channels_with_guide, 2u);
}

// After a restart, with the channel service silent throughout, nothing is let go for want of a
// channel list; with the guides' sources down instead, the report counts the channel list that
// came, and the guides the ledger holds for it.
TEST(ServiceHold, ARestartIntoAnOutageKeepsEveryHeldGuide) {
  for (const Outcome outage : {Outcome::kChannelListFails, Outcome::kDownloadFails}) {
    const bool silent = outage == Outcome::kChannelListFails;
    SCOPED_TRACE(silent ? "channel service silent" : "guides down");
    ScriptedHost host;
    two_sources_two_channels(host);
    host.guides[0] = guide_of("one", kLaterStop);
    host.guides[1] = guide_of("two", kLaterStop);
    Service(host, host.setup()).run_once();
    host.pattern = always(outage);
    host.now += 3600;
    const PassReport report = Service(host, host.setup()).run_once();
    const std::string ledger = test_support::read_file(host.files / "work/held-guides.txt");
    for (const std::string key : {"guide:1", "guide:u1", "guide:2", "guide:u2"}) {
      EXPECT_NE(ledger.find(key), std::string::npos) << key;
      EXPECT_THAT(host.stored[key], ::testing::HasSubstr("News")) << key;
    }
    EXPECT_THAT(host.store_state.lapsed, ::testing::IsEmpty());
    EXPECT_EQ(report.channels_listed, silent ? 0u : 2u);
    EXPECT_EQ(report.channels_with_guide, silent ? 0u : 2u);
  }
}

// A logging handler that raises on the holding record costs that record, not the pass, and the
// ledger of the pass is still written.
TEST(ServiceHold, AHandlerThatRaisesOnTheHoldingRecordCostsOnlyThatRecord) {
  ScriptedHost host;
  two_sources_two_channels(host);
  Service service(host, host.setup());
  service.run_pass(1, PassMode::kService);
  const std::string path = host.files / "work/held-guides.txt";
  const std::string after_pass_1 = test_support::read_file(path);
  host.pattern = fails(0);
  host.core.raise_on = "holding ";
  host.wall_at_start += 60;  // the ledger's text changes with the renewal's pass
  host.guides[1] = guide_of("two", kLaterStop);
  EXPECT_NO_THROW(service.run_pass(2, PassMode::kOnce));
  EXPECT_EQ(host.reported.back().sources[0].channels_held, 1u);
  const std::string ledger = test_support::read_file(path);
  EXPECT_NE(ledger, after_pass_1);
  EXPECT_NE(ledger.find("guide:u1"), std::string::npos);
}

}  // namespace
}  // namespace epg
