// The watchdog: when its evidence counts as fresh (on a fake clock), when systemd's variables ask
// for one, and its thread, which pings only while the evidence is fresh, takes no signals, stops
// at once and sends the real notification to a real socket.
#include "epg/core/watchdog.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "epg/core/file_descriptor.hpp"
#include "support/test_support.hpp"

namespace epg {
namespace {

using Clock = WatchdogEvidence::Clock;
using std::chrono::seconds;

Clock::time_point at(double s) {
  return Clock::time_point{} +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

TEST(WatchdogEvidence, IsFreshWithinAnIntervalOfProgressAndUntilHalfAnIntervalPastASleep) {
  // Interval 100 s. Each case: what the main thread did (at which second), and whether the
  // evidence is fresh at the seconds asked.
  struct Case {
    const char* name;
    std::function<void(WatchdogEvidence&)> events;
    std::vector<std::pair<double, bool>> fresh_at;
  };
  const std::vector<Case> cases = {
      {"started at 0, nothing since", [](WatchdogEvidence&) {}, {{100, true}, {100.5, false}}},
      {"progress at 60",
       [](WatchdogEvidence& e) { e.progress(at(60)); },
       {{159, true}, {160, true}, {161, false}}},
      {"an hour's sleep from 10 keeps it fresh past the interval, until 50 s after its end",
       [](WatchdogEvidence& e) { e.sleeping_until(at(10), at(3610)); },
       {{200, true}, {3610, true}, {3660, true}, {3661, false}}},
      {"woken on time at 3610: fresh for an interval from then",
       [](WatchdogEvidence& e) {
         e.sleeping_until(at(10), at(3610));
         e.awake(at(3610));
       },
       {{3710, true}, {3711, false}}},
      {"a sleep that overran is stale until it returns, then fresh again",
       [](WatchdogEvidence& e) {
         e.sleeping_until(at(0), at(100));
         EXPECT_FALSE(e.fresh(at(300)));
         e.awake(at(300));
       },
       {{350, true}, {401, false}}},
      {"a zero-second sleep at 90 still leaves half an interval",
       [](WatchdogEvidence& e) { e.sleeping_until(at(90), at(90)); },
       {{140, true}, {141, false}}},
  };
  for (const Case& c : cases) {
    WatchdogEvidence evidence(seconds(100), at(0));
    c.events(evidence);
    for (const auto& [when, fresh] : c.fresh_at) {
      EXPECT_EQ(evidence.fresh(at(when)), fresh) << c.name << ", at " << when << " s";
    }
  }
}

TEST(WatchdogEvidence, AFarDeadlineDoesNotOverflowIntoStale) {
  WatchdogEvidence evidence(seconds(100), at(0));
  evidence.sleeping_until(at(0), Clock::time_point::max());
  EXPECT_TRUE(evidence.fresh(at(1e9)));
}

TEST(ServiceWatchdogInterval, IsWhatSystemdSetForThisProcessOnly) {
  constexpr std::int64_t kPid = 4242;
  using Env = std::map<std::string, std::string>;
  const Env base = {{"NOTIFY_SOCKET", "/run/systemd/notify"}, {"WATCHDOG_USEC", "180000000"}};
  const auto with = [&base](Env changes, std::vector<std::string> removed = {}) {
    Env env = base;
    for (auto& [k, v] : changes) env[k] = v;
    for (const std::string& k : removed) env.erase(k);
    return env;
  };
  struct Case {
    const char* name;
    Env env;
    std::optional<std::chrono::microseconds> expected;
  };
  const std::vector<Case> cases = {
      {"socket and interval", base, seconds(180)},
      {"WATCHDOG_PID is this process", with({{"WATCHDOG_PID", "4242"}}), seconds(180)},
      {"WATCHDOG_PID is another process (a child inherited it)", with({{"WATCHDOG_PID", "4241"}}),
       std::nullopt},
      {"WATCHDOG_PID unreadable", with({{"WATCHDOG_PID", "42a"}}), std::nullopt},
      {"WATCHDOG_PID empty", with({{"WATCHDOG_PID", ""}}), std::nullopt},
      {"no NOTIFY_SOCKET", with({}, {"NOTIFY_SOCKET"}), std::nullopt},
      {"empty NOTIFY_SOCKET", with({{"NOTIFY_SOCKET", ""}}), std::nullopt},
      {"no WATCHDOG_USEC (the unit has no WatchdogSec=)", with({}, {"WATCHDOG_USEC"}),
       std::nullopt},
      {"zero interval", with({{"WATCHDOG_USEC", "0"}}), std::nullopt},
      {"negative interval", with({{"WATCHDOG_USEC", "-5"}}), std::nullopt},
      {"trailing junk", with({{"WATCHDOG_USEC", "5000000s"}}), std::nullopt},
      {"leading blank", with({{"WATCHDOG_USEC", " 5000000"}}), std::nullopt},
      {"beyond 64 bits", with({{"WATCHDOG_USEC", "99999999999999999999"}}), std::nullopt},
      {"one microsecond", with({{"WATCHDOG_USEC", "1"}}), std::chrono::microseconds(1)},
  };
  for (const Case& c : cases) {
    const auto getenv = [&c](const char* name) -> const char* {
      const auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(service_watchdog_interval(getenv, kPid), c.expected) << c.name;
  }
}

// A clock the test moves by hand; the watchdog's thread reads it.
std::atomic<Clock::rep> fake_ticks{0};
Clock::time_point fake_now() { return Clock::time_point(Clock::duration(fake_ticks.load())); }
void set_fake(double s) { fake_ticks.store(at(s).time_since_epoch().count()); }

// Waits (up to 10 s of real time) until done() holds.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The pings seen while `real_time` passes, after letting a ping that was already on its way land.
int pings_during(const std::atomic<int>& pings, std::chrono::milliseconds real_time) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int before = pings.load();
  std::this_thread::sleep_for(real_time);
  return pings.load() - before;
}

// Short, because the thread waits half of it in real time between looks; the fake clock decides
// only whether the evidence is fresh at each look.
constexpr auto kInterval = std::chrono::milliseconds(40);

TEST(Watchdog, PingsWhileTheEvidenceIsFreshAndStopsWhenItIsNot) {
  set_fake(0);
  std::atomic<int> pings{0};
  Watchdog watchdog(
      kInterval,
      [&pings] {
        ++pings;
        return 0;
      },
      &fake_now);
  ASSERT_TRUE(eventually([&] { return pings.load() >= 3; })) << "no pings while fresh";

  set_fake(0.041);  // no progress for longer than the interval, 40 ms
  EXPECT_EQ(pings_during(pings, std::chrono::milliseconds(200)), 0) << "pinged while stuck";

  watchdog.progress();
  EXPECT_TRUE(eventually([&] { return pings.load() >= 5; })) << "progress did not resume pings";

  // A long sleep keeps it fed past the interval, until half an interval (20 ms) after its end.
  watchdog.sleeping_until(at(10));
  set_fake(9.9);
  const int before_sleep_end = pings.load();
  EXPECT_TRUE(eventually([&] { return pings.load() >= before_sleep_end + 2; }))
      << "no pings inside the sleep";
  set_fake(10.021);
  EXPECT_EQ(pings_during(pings, std::chrono::milliseconds(200)), 0)
      << "pinged for a sleep that has not returned";
  watchdog.awake();
  const int woken = pings.load();
  EXPECT_TRUE(eventually([&] { return pings.load() > woken; })) << "no pings after waking";
}

TEST(Watchdog, TheProcessHooksReachTheInstalledWatchdogOnly) {
  set_fake(0);
  std::atomic<int> pings{0};
  {
    Watchdog watchdog(
        kInterval,
        [&pings] {
          ++pings;
          return 0;
        },
        &fake_now);
    service_watchdog::install(&watchdog);
    set_fake(1);
    EXPECT_EQ(pings_during(pings, std::chrono::milliseconds(100)), 0);
    service_watchdog::progress();  // what the core's downloads, programs and channels call
    const int resumed = pings.load();
    EXPECT_TRUE(eventually([&] { return pings.load() > resumed; }));

    service_watchdog::sleeping_for(3600);
    set_fake(3000);
    const int asleep = pings.load();
    EXPECT_TRUE(eventually([&] { return pings.load() > asleep; }));
    set_fake(3602);
    service_watchdog::awake();
    const int awake = pings.load();
    EXPECT_TRUE(eventually([&] { return pings.load() > awake; }));
  }
  // Destroyed: it is uninstalled, and the hooks are no-ops again.
  EXPECT_EQ(service_watchdog::install(nullptr), nullptr);
  service_watchdog::progress();
  service_watchdog::sleeping_for(-1);
  service_watchdog::awake();
}

TEST(Watchdog, EvidenceCountsOnlyFromTheThreadThatInstalledIt) {
  // A transfer on a thread of its own keeps getting bytes while the main thread is stuck: that
  // must not keep the pings going.
  set_fake(0);
  std::atomic<int> pings{0};
  {
    Watchdog watchdog(
        kInterval,
        [&pings] {
          ++pings;
          return 0;
        },
        &fake_now);
    service_watchdog::install(&watchdog);
    set_fake(1);
    std::thread transfer([] {
      service_watchdog::progress();
      service_watchdog::sleeping_for(3600);
      service_watchdog::awake();
    });
    transfer.join();
    EXPECT_EQ(pings_during(pings, std::chrono::milliseconds(200)), 0)
        << "another thread's evidence fed the watchdog";
    service_watchdog::progress();
    const int resumed = pings.load();
    EXPECT_TRUE(eventually([&] { return pings.load() > resumed; }));
  }
  EXPECT_EQ(service_watchdog::install(nullptr), nullptr);
}

TEST(Watchdog, ItsThreadTakesNoSignalsAndStopsAtOnce) {
  std::atomic<bool> checked{false};
  std::atomic<bool> sigint_blocked{false};
  std::atomic<bool> sigterm_blocked{false};
  const auto started = std::chrono::steady_clock::now();
  {
    // An hour's interval: the thread pings once at start, then waits half an hour.
    Watchdog watchdog(std::chrono::hours(1), [&] {
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      sigint_blocked = sigismember(&mask, SIGINT) == 1;
      sigterm_blocked = sigismember(&mask, SIGTERM) == 1;
      checked = true;
      return 0;
    });
    ASSERT_TRUE(eventually([&] { return checked.load(); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(5)) << "the thread was not woken";
  EXPECT_TRUE(sigint_blocked.load());
  EXPECT_TRUE(sigterm_blocked.load());
  // The creating thread's own mask is as it was.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGINT), 0);
}

TEST(Watchdog, KeepsTheFirstLostPingForTheMainThread) {
  // Each case: what the pings return one after the other (the last one again for ever after; a
  // ping of kThrows throws), and what lost_ping() says once they have all been sent.
  constexpr int kThrows = 1;
  struct Case {
    const char* name;
    std::vector<int> results;
    int expected;
  };
  const std::vector<Case> cases = {
      {"every ping sent", {0}, 0},
      {"the first lost, the rest sent", {-ECONNREFUSED, 0}, -ECONNREFUSED},
      {"sent, then lost in two ways: the first way stays", {0, -ENOENT, -EAGAIN}, -ENOENT},
      {"a ping that throws counts as lost", {0, kThrows, -EAGAIN}, -EIO},
  };
  set_fake(0);
  for (const Case& c : cases) {
    std::atomic<std::size_t> sent{0};
    Watchdog watchdog(
        kInterval,
        [&c, &sent]() -> int {
          const int result = c.results[std::min(sent.load(), c.results.size() - 1)];
          ++sent;
          if (result == kThrows) throw std::runtime_error("ping failed");
          return result;
        },
        &fake_now);
    service_watchdog::install(&watchdog);
    ASSERT_TRUE(eventually([&] { return sent.load() > c.results.size(); })) << c.name;
    watchdog.stop();
    const std::size_t after_stop = sent.load();
    EXPECT_EQ(watchdog.lost_ping(), c.expected) << c.name;
    EXPECT_EQ(service_watchdog::lost_ping(), c.expected) << c.name << ", as installed";
    std::this_thread::sleep_for(kInterval);
    EXPECT_EQ(sent.load(), after_stop) << c.name << ": pinged after stop()";
  }
  EXPECT_EQ(service_watchdog::install(nullptr), nullptr);
  EXPECT_EQ(service_watchdog::lost_ping(), 0) << "none installed";
}

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_ / "notify") {
    socket_ = FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    timeval timeout{5, 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  const std::string& path() const { return path_; }
  // The next datagram, or "" after 5 s without one.
  std::string receive() {
    char buffer[256];
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  test_support::TempDir dir_;
  std::string path_;
  FileDescriptor socket_;
};

TEST(ServiceWatchdog, StartsOnlyUnderSystemdsWatchdogAndSendsWatchdog1) {
  NotifySocket socket;
  ::unsetenv("WATCHDOG_PID");
  ::setenv("WATCHDOG_USEC", "200000", 1);
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(service_watchdog::start(), nullptr) << "a thread without a notify socket";

  ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
  EXPECT_EQ(service_watchdog::start(), nullptr) << "a thread for another process's watchdog";

  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  {
    const std::unique_ptr<Watchdog> watchdog = service_watchdog::start();
    ASSERT_NE(watchdog, nullptr);
    EXPECT_EQ(socket.receive(), "WATCHDOG=1");
    service_watchdog::progress();  // installed by start()
    EXPECT_EQ(socket.receive(), "WATCHDOG=1");
  }
  EXPECT_EQ(service_watchdog::install(nullptr), nullptr);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace epg
