#include "epg/binding/errors.hpp"

#include <string>

#include "epg/core/errors.hpp"

namespace py = pybind11;

namespace epg::binding {
namespace {

// The exception classes, created once by init_errors and held here (a strong reference each), so
// translating an error neither imports the module nor looks a name up. A host that rebinds
// epg.Error still sees the original classes raised, as pybind11's own py::exception does.
enum Slot { kError, kConfigError, kDownloadError, kCommandError, kStoreError, kGuideError, kSlots };
PyObject* slots[kSlots] = {};

// Released at interpreter exit rather than left in static storage past the interpreter's end.
void release_slots() {
  for (PyObject*& slot : slots) Py_CLEAR(slot);
}

void set_error(Slot slot, const char* what) {
  // A translation after release_slots (an error during interpreter teardown) still raises.
  PyErr_SetString(slots[slot] != nullptr ? slots[slot] : PyExc_RuntimeError, what);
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
    set_error(kCommandError, e.what());
  } catch (const StoreError& e) {
    set_error(kStoreError, e.what());
  } catch (const GuideError& e) {
    set_error(kGuideError, e.what());
  } catch (const Error& e) {
    set_error(kError, e.what());
  } catch (const OsError& e) {
    // OSError(errno, strerror, filename): Python picks the matching subclass
    // (FileNotFoundError, PermissionError, ...) and prints "[Errno 2] ...: 'path'".
    py::object args = e.path().empty() ? py::make_tuple(e.code().value(), e.reason())
                                       : py::make_tuple(e.code().value(), e.reason(), e.path());
    PyErr_SetObject(PyExc_OSError, args.ptr());
  } catch (const std::system_error& e) {
    py::object args = py::make_tuple(e.code().value(), e.what());
    PyErr_SetObject(PyExc_OSError, args.ptr());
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
  return py::str(error.value()).cast<std::string>();
}

}  // namespace epg::binding
