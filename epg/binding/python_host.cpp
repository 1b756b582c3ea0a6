#include "epg/binding/python_host.hpp"

#include "epg/binding/errors.hpp"
#include "epg/core/service_manager.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace epg::binding {

void print_to_host_stdout(std::string_view line) {
  py::module_::import("builtins").attr("print")(to_str(line), "flush"_a = true);
}

void log_info_record(const py::module_& module, std::string_view message) {
  module.attr("logger").attr("info")(to_str(message));
}

void log_lost_notification(int result) noexcept {
  try {
    const std::optional<std::string> message = first_lost_notification(result);
    if (!message) return;
    py::gil_scoped_acquire gil;
    try {
      // The module's logger as it is now, like every other record of the service.
      const py::dict modules = py::module_::import("sys").attr("modules");
      const py::object logger = modules.contains("epg")
                                    ? modules["epg"].attr("logger")
                                    : py::module_::import("logging").attr("getLogger")();
      logger.attr("warning")(to_str(*message));
    } catch (py::error_already_set& e) {
      // The record is lost like the notification. A Ctrl-C that arrived while it was written is
      // raised again at the next check, rather than swallowed here.
      if (e.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
    }
  } catch (...) {
    // Out of memory for the text, or no interpreter to log through any more.
  }
}

HostWatchdog::~HostWatchdog() {
  if (!watchdog_) return;
  try {
    const py::gil_scoped_release release;
    watchdog_->stop();
  } catch (...) {
    // The GIL could not be released or taken back. The thread never waits for it, so stopping it
    // with the GIL held cannot hang either.
    watchdog_->stop();
  }
  log_lost_notification(watchdog_->lost_ping());
}

void PythonHost::print_line(std::string_view line) {
  py::gil_scoped_acquire gil;
  try {
    print_to_host_stdout(line);
  } catch (py::error_already_set& e) {
    abort_with(std::move(e));
  }
}

void PythonHost::print_output(std::string_view bytes) {
  py::gil_scoped_acquire gil;
  try {
    // repr rather than print(bytes): str() of a bytes object warns under python -b.
    print_to_host_stdout(py::repr(py::bytes(bytes.data(), bytes.size())).cast<std::string>());
  } catch (py::error_already_set& e) {
    abort_with(std::move(e));
  }
}

void PythonHost::log_info(std::string_view message, std::size_t times) {
  if (times == 0) return;
  py::gil_scoped_acquire gil;
  try {
    info_records_.emit(module_.attr("logger"), to_str(message), times);
  } catch (py::error_already_set& e) {
    // The records are written inside the per-channel guard, so a logger that raises an
    // Exception costs that channel.
    fail_with(std::move(e));
  }
}

void PythonHost::log_warning(std::string_view message) {
  py::gil_scoped_acquire gil;
  try {
    module_.attr("logger").attr("warning")(to_str(message));
  } catch (py::error_already_set& e) {
    // As for INFO records: a logger that raises an Exception fails the work at hand only.
    fail_with(std::move(e));
  }
}

std::string PythonHost::failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CommandError& e) {
    return command_error_text(e);
  } catch (const OsError& e) {
    py::gil_scoped_acquire gil;
    try {
      return text_of(py::str(make_os_error(e.code().value(), e.reason(), e.path())));
    } catch (py::error_already_set& python_error) {
      abort_with(std::move(python_error));
    }
  } catch (...) {
  }
  return Host::failure_text(failure);
}

void PythonHost::check_interrupt() {
  // Signal handlers only set a flag; looking at it ten times a second keeps Ctrl-C prompt without
  // taking the GIL on every progress callback.
  const auto now = std::chrono::steady_clock::now();
  if (now - last_signal_check_ < std::chrono::milliseconds(100)) return;
  last_signal_check_ = now;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) abort_with(py::error_already_set());
}

void PythonHost::abort_with(py::error_already_set error) {
  pending_.emplace(std::move(error));
  throw HostAbort{};
}

void PythonHost::fail_with(py::error_already_set error) {
  if (!error.matches(PyExc_Exception)) abort_with(std::move(error));
  std::string text;
  try {
    text = error_text(error);
  } catch (py::error_already_set& unprintable) {
    // str() of the error raised in turn: the work at hand fails all the same.
    if (!unprintable.matches(PyExc_Exception)) abort_with(std::move(unprintable));
    text = "<exception str() failed>";
  }
  throw Error(text);
}

void PythonHost::throw_pending() {
  if (!pending_) {
    PyErr_SetString(PyExc_SystemError, "native work was abandoned without a Python error");
    throw py::error_already_set();
  }
  py::error_already_set error = std::move(*pending_);
  pending_.reset();
  throw error;
}

}  // namespace epg::binding
