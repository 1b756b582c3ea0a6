#include "epg/binding/errors.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "epg/core/errors.hpp"

namespace py = pybind11;

namespace epg::binding {
namespace {

// The exception classes, created once by init_errors and held here (a strong reference each), so
// translating an error neither imports the module nor looks a name up. A host that rebinds
// epg.Error still sees the original classes raised, as pybind11's own py::exception does.
enum Slot { kError, kConfigError, kDownloadError, kCommandError, kStoreError, kGuideError, kSlots };
PyObject* slots[kSlots] = {};

// A new reference, or nullptr with the Python error set.
PyObject* decode_leniently(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                              "backslashreplace");
}

// Released at interpreter exit rather than left in static storage past the interpreter's end.
void release_slots() {
  for (PyObject*& slot : slots) Py_CLEAR(slot);
}

void set_error(Slot slot, const char* what) {
  // A translation after release_slots (an error during interpreter teardown) still raises.
  PyObject* type = slots[slot] != nullptr ? slots[slot] : PyExc_RuntimeError;
  // Not PyErr_SetString, whose strict decoding turns a message holding a byte that is not
  // UTF-8 (a program's output, a member's name) into a UnicodeDecodeError.
  PyObject* message = decode_leniently(what);
  if (message == nullptr) return;  // MemoryError is set
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

void set_os_error(int error, std::string_view reason, std::optional<std::string_view> path) {
  try {
    const py::object value = make_os_error(error, reason, path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
  } catch (py::error_already_set& e) {
    e.restore();
  }
}

void set_python_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const ConfigError& e) {
    set_error(kConfigError, e.what());
  } catch (const DownloadError& e) {
    set_error(kDownloadError, e.what());
  } catch (const CommandError& e) {
    set_error(kCommandError, command_error_text(e).c_str());
  } catch (const StoreError& e) {
    set_error(kStoreError, e.what());
  } catch (const GuideError& e) {
    set_error(kGuideError, e.what());
  } catch (const Error& e) {
    set_error(kError, e.what());
  } catch (const OsError& e) {
    // Prints as "[Errno 2] ...: 'path'".
    set_os_error(e.code().value(), e.reason(),
                 e.path().empty() ? std::nullopt : std::optional<std::string_view>(e.path()));
  } catch (const std::system_error& e) {
    set_os_error(e.code().value(), e.what(), std::nullopt);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_error(kError, e.what());
  } catch (const HostAbort&) {
    // Only PythonHost throws HostAbort, and it turns it back into the Python error itself.
    PyErr_SetString(PyExc_SystemError, "host abort escaped the binding");
  }
}

}  // namespace

py::str to_str(std::string_view text) {
  PyObject* s = decode_leniently(text);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string text_of(const py::handle& str) {
  PyObject* bytes = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "backslashreplace");
  if (bytes == nullptr) throw py::error_already_set();
  const py::bytes owned = py::reinterpret_steal<py::bytes>(bytes);
  return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

std::string command_error_text(const CommandError& error) {
  const int status = error.status();
  std::string text = "Command '" + error.command() + "' ";
  text += status < 0 ? "died with signal " + std::to_string(-status)
                     : "returned non-zero exit status " + std::to_string(status);
  text += error.reason().empty() ? "." : ": " + error.reason();
  return text;
}

py::object make_os_error(int error, std::string_view reason, std::optional<std::string_view> path) {
  if (!path) return py::handle(PyExc_OSError)(error, to_str(reason));
  PyObject* name =
      PyUnicode_DecodeFSDefaultAndSize(path->data(), static_cast<Py_ssize_t>(path->size()));
  if (name == nullptr) throw py::error_already_set();
  // OSError's own constructor rather than PyErr_SetFromErrnoWithFilenameObject, which reads the
  // thread's errno and, for EINTR, runs the signal handlers instead.
  return py::handle(PyExc_OSError)(error, to_str(reason), py::reinterpret_steal<py::str>(name));
}

void init_errors(py::module_& m) {
  // Every failure the service reports derives from Exception, not from RuntimeError or OSError:
  // the failure guards (and a host's `except Exception`) catch them, and OS failures stay plain
  // OSError with their errno, never an epg class.
  py::object base = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "epg.Error", "Base class of the errors epg raises.", PyExc_Exception, nullptr));
  m.attr("Error") = base;
  slots[kError] = base.inc_ref().ptr();
  // Each subclass derives from epg.Error alone, so `except epg.Error` is the one catch-all and no
  // epg failure is mistaken for a builtin one (a DownloadError is not a ConnectionError).
  struct Subclass {
    Slot slot;
    const char* name;
    const char* doc;
  };
  const Subclass subclasses[] = {
      {kConfigError, "ConfigError",
       "A configuration file is missing a key or holds something of the wrong shape."},
      {kDownloadError, "DownloadError",
       "An HTTP transfer failed or answered with a status other than 2xx."},
      {kCommandError, "CommandError", "tar or gzip exited with a non-zero status."},
      {kStoreError, "StoreError", "The Redis server could not be reached or refused a command."},
      {kGuideError, "GuideError", "An XMLTV guide could not be read."},
  };
  for (const Subclass& subclass : subclasses) {
    const std::string qualified = std::string("epg.") + subclass.name;
    py::object type = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc(qualified.c_str(), subclass.doc, base.ptr(), nullptr));
    m.attr(subclass.name) = type;
    slots[subclass.slot] = type.inc_ref().ptr();
  }
  py::module_::import("atexit").attr("register")(py::cpp_function(&release_slots));
  // pybind11's translator type takes the exception_ptr by value.
  py::register_exception_translator(
      [](std::exception_ptr p) {  // NOLINT(performance-unnecessary-value-param)
        if (p) set_python_error(p);
      });
}

void raise_as_python(const std::exception_ptr& error) {
  set_python_error(error);
  throw py::error_already_set();
}

std::string error_text(const py::error_already_set& error) {
  return text_of(py::str(error.value()));
}

}  // namespace epg::binding
