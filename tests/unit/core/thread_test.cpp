// Thread: the one way the core starts a thread. Its signal mask, its stop request, and the join
// when it goes.
#include "epg/core/thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <system_error>

#include <gtest/gtest.h>

namespace epg {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::atomic<int> handled_signals{0};
void count_signal(int /*signal*/) { ++handled_signals; }

sigset_t only(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

TEST(Thread, TakesNoSignalsSoTheyStayPendingForTheMainThread) {
  // The main thread starts the thread with SIGINT open, as the host's thread has it, then blocks
  // it itself: from then on only the new thread could take a SIGINT sent to the process.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = &count_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &action, &previous), 0);
  const sigset_t sigint = only(SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &sigint, nullptr), 0);
  handled_signals = 0;

  std::atomic<bool> sigint_blocked{false};
  std::atomic<bool> sigterm_blocked{false};
  {
    Thread thread([&](const std::stop_token& stop) {
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      sigint_blocked = sigismember(&mask, SIGINT) == 1;
      sigterm_blocked = sigismember(&mask, SIGTERM) == 1;
      while (!stop.stop_requested()) std::this_thread::sleep_for(milliseconds(1));
    });
    // The caller's own mask is as it was while the thread starts and runs.
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGINT), 0);

    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &sigint, nullptr), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    std::this_thread::sleep_for(milliseconds(200));  // time for a thread to take it
    EXPECT_EQ(handled_signals.load(), 0) << "the new thread took the SIGINT";
  }
  EXPECT_TRUE(sigint_blocked.load());
  EXPECT_TRUE(sigterm_blocked.load());

  // Still pending, for the main thread: it takes it here.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGINT), 1) << "the SIGINT is no longer pending";
  const timespec none{0, 0};
  ::sigtimedwait(&sigint, nullptr, &none);
  pthread_sigmask(SIG_UNBLOCK, &sigint, nullptr);
  ::sigaction(SIGINT, &previous, nullptr);
}

TEST(Thread, ItsBodyWaitsOnTheStopRequestOrPollsIt) {
  // Each body runs until asked to stop; the destructor asks, and must not wait out a wait.
  std::mutex mutex;
  std::condition_variable_any wake;
  struct Case {
    const char* name;
    Thread::Body body;
  };
  const Case cases[] = {{"waits on a condition variable for an hour",
                         [&](const std::stop_token& stop) {
                           std::unique_lock lock(mutex);
                           wake.wait_for(lock, stop, std::chrono::hours(1), [] { return false; });
                         }},
                        {"polls", [](const std::stop_token& stop) {
                           while (!stop.stop_requested())
                             std::this_thread::sleep_for(milliseconds(1));
                         }}};
  for (const Case& c : cases) {
    std::atomic<bool> returned{false};
    Thread thread([&](const std::stop_token& stop) {
      c.body(stop);
      returned = true;
    });
    ASSERT_TRUE(thread.joinable());
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(returned.load()) << c.name << ": returned before the stop request";
    const auto asked = std::chrono::steady_clock::now();
    thread.request_stop();  // returns at once; the body sees it
    thread.join();
    EXPECT_TRUE(returned.load()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(5)) << c.name;
    EXPECT_FALSE(thread.joinable()) << c.name;
  }
}

TEST(Thread, IsJoinedWhenItGoesAndWhenItIsReplaced) {
  // A body that takes its time and ignores the stop request: whoever ends the Thread waits for
  // it, so that nothing the body uses is gone while it runs.
  const auto slow = [](std::atomic<int>& done) {
    return [&done](const std::stop_token&) {
      std::this_thread::sleep_for(milliseconds(100));
      ++done;
    };
  };
  std::atomic<int> done{0};
  { const Thread thread(slow(done)); }
  EXPECT_EQ(done.load(), 1) << "the destructor did not wait for the body";

  Thread replaced(slow(done));
  replaced = Thread([&done](const std::stop_token& stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(milliseconds(1));
    done += 10;
  });
  EXPECT_EQ(done.load(), 2) << "the assignment did not wait for the body it replaced";
  replaced.stop();
  EXPECT_EQ(done.load(), 12);
  replaced.join();  // joined already: nothing to do

  // Without a thread, every call does nothing.
  Thread none;
  EXPECT_FALSE(none.joinable());
  none.stop();
}

}  // namespace
}  // namespace epg
