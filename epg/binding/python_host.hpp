// The core's Host, implemented with the interpreter: sys.stdout via print(), the module's
// `logger`, and Python's signal handling.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "epg/binding/errors.hpp"
#include "epg/binding/info_records.hpp"
#include "epg/core/errors.hpp"
#include "epg/core/host.hpp"
#include "epg/core/watchdog.hpp"

namespace epg::binding {

// Prints one line the way Python's print(line, flush=True) does: through sys.stdout as it is at
// the time of the call. Flushed so that a supervisor's journal shows each line as it happens.
void print_to_host_stdout(std::string_view line);

// logger.info(message), with `logger` looked up on the module at the time of the call.
void log_info_record(const pybind11::module_& module, std::string_view message);

// On the host's main thread, with or without the GIL: the process's first lost notification of
// the service manager (`result` as notify_service_manager returns it, or a watchdog's lost ping)
// as one WARNING record of the module's `logger`; nothing for any other result.
void log_lost_notification(int result) noexcept;

// systemd's watchdog while the service runs: started as service_watchdog::start() starts it (no
// thread when systemd asked for none). When it goes its thread is stopped with the GIL released
// (that thread never enters Python, so nothing it does waits for this one), and then the first
// ping it lost, if any, is logged here.
class HostWatchdog {
 public:
  HostWatchdog() : watchdog_(service_watchdog::start()) {}
  ~HostWatchdog();
  HostWatchdog(const HostWatchdog&) = delete;
  HostWatchdog& operator=(const HostWatchdog&) = delete;

  // The running watchdog; null when systemd asked for none.
  Watchdog* get() const noexcept { return watchdog_.get(); }

 private:
  std::unique_ptr<Watchdog> watchdog_;
};

class PythonHost final : public Host {
 public:
  explicit PythonHost(pybind11::module_ module) : module_(std::move(module)) {}

  void print_line(std::string_view line) override;
  void print_output(std::string_view bytes) override;
  // The batch goes to the module's `logger` as it is now, as `times` calls of its info from the
  // Python code that called into the module would (see InfoRecords).
  void log_info(std::string_view message, std::size_t times) override;
  void log_warning(std::string_view message) override;
  void check_interrupt() override;
  // An OsError as str() of the OSError(errno, strerror, path) it stands for ("[Errno 2] No such
  // file or directory: '/path'"), a CommandError as epg.CommandError's text; any other failure
  // as its what().
  std::string failure_text(const std::exception_ptr& failure) override;

  // Runs fn with the GIL released. A HostAbort thrown inside becomes the Python error that
  // caused it (KeyboardInterrupt, or an error raised by print or logging); other exceptions
  // pass unchanged. Must be called with the GIL held.
  template <class F>
  decltype(auto) run_released(F&& fn) {
    try {
      pybind11::gil_scoped_release release;
      return fn();
    } catch (const HostAbort&) {
      throw_pending();
    }
  }

  // With the GIL held: keeps the current Python error for run_released and throws HostAbort.
  [[noreturn]] void abort_with(pybind11::error_already_set error);

  // The Python error kept by a HostAbort thrown outside run_released (a print or an interrupt
  // check called with the GIL held), taken; none when there is none.
  std::optional<pybind11::error_already_set> take_pending() {
    std::optional<pybind11::error_already_set> taken = std::move(pending_);
    pending_.reset();
    return taken;
  }

  // With the GIL held: a Python error met inside native work (a logger or a GBROKER that
  // raised) as the native error that costs the work at hand, an epg::Error with its text.
  // Anything that is not an Exception (KeyboardInterrupt) stops the work: HostAbort.
  [[noreturn]] void fail_with(pybind11::error_already_set error);

 private:
  [[noreturn]] void throw_pending();

  pybind11::module_ module_;
  InfoRecords info_records_;
  std::optional<pybind11::error_already_set> pending_;
  std::chrono::steady_clock::time_point last_signal_check_{};
};

}  // namespace epg::binding
