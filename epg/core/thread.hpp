// The threads of the process, and the one type that starts them.
//
// The host's main thread runs the service: it is the only thread that enters the host (Python),
// and the one that takes the signals (Ctrl-C, systemd's SIGTERM), whose handlers run there and
// interrupt its sleep. Beside it run a few helper threads, each owned by one object:
//
//   - the watchdog (at most one, under systemd's watchdog): pings while the main thread's
//     evidence is fresh, and keeps the first lost ping's error for the main thread to report;
//   - the record formatter (one while a guide is parsed): turns programme records into JSON;
//   - the background downloads (a few in a pass): fetch guides ahead of their source's turn.
//
// Each is a Thread, and every thread of the core is started in Thread's constructor, in one way:
//   - with every signal blocked, so that no signal is ever delivered to a helper;
//   - never entering the host: what a helper has to say (its result, a failure, a lost
//     notification) it keeps, and the main thread collects it when it next looks. So a helper
//     never waits for the GIL, and the main thread may join one while it holds the GIL;
//   - stopped by a stop request, which the body waits on (condition_variable_any's waits that take
//     a std::stop_token end when it comes) or polls, and joined when its Thread goes. An owner
//     whose thread's body uses the owner's members stops the thread first in its destructor (or
//     declares the Thread last), so that the body never outlives what it uses.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

namespace epg {

class Thread {
 public:
  using Body = std::function<void(std::stop_token stop)>;

  // No thread.
  Thread() noexcept = default;
  // Starts body on a new thread with every signal blocked; the caller's own mask is left as it
  // was. Throws std::system_error when no thread can be started.
  explicit Thread(Body body);
  // Requests the stop and waits for the body to return.
  ~Thread() noexcept { stop(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&&) noexcept = default;
  // Stops and joins the thread this one held, then takes other's.
  Thread& operator=(Thread&& other) noexcept;

  // Whether a thread was started and not yet joined.
  [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }
  // Asks the body to stop; returns at once. Does nothing without a thread.
  void request_stop() noexcept { thread_.request_stop(); }
  // Waits for the body to return (without asking it to stop). Does nothing without a thread.
  // Never called from the body itself.
  void join() noexcept;
  // request_stop(), then join().
  void stop() noexcept {
    request_stop();
    join();
  }

 private:
  std::jthread thread_;
};

}  // namespace epg
