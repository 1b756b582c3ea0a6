#include "epg/binding/errors.hpp"

#include <string>

#include "epg/core/errors.hpp"

namespace py = pybind11;

namespace epg::binding {
namespace {

// Exception classes live on the module (created once at import), so a lookup by name finds the
// object the host sees as epg.Error etc.
PyObject* module_exception(const char* name) {
  py::module_ epg = py::module_::import("epg");
  return epg.attr(name).ptr();
}

void set_python_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const ConfigError& e) {
    PyErr_SetString(module_exception("ConfigError"), e.what());
  } catch (const HttpError& e) {
    PyErr_SetString(module_exception("DownloadError"), e.what());
  } catch (const CommandError& e) {
    PyErr_SetString(module_exception("CommandError"), e.what());
  } catch (const StoreError& e) {
    PyErr_SetString(module_exception("StoreError"), e.what());
  } catch (const GuideError& e) {
    PyErr_SetString(module_exception("GuideError"), e.what());
  } catch (const Error& e) {
    PyErr_SetString(module_exception("Error"), e.what());
  } catch (const OsError& e) {
    // OSError(errno, strerror, filename): Python picks the matching subclass
    // (FileNotFoundError, PermissionError, ...) and prints "[Errno 2] ...: 'path'".
    py::object args = e.path().empty()
                          ? py::make_tuple(e.code().value(), e.reason())
                          : py::make_tuple(e.code().value(), e.reason(), e.path());
    PyErr_SetObject(PyExc_OSError, args.ptr());
  } catch (const std::system_error& e) {
    py::object args = py::make_tuple(e.code().value(), e.what());
    PyErr_SetObject(PyExc_OSError, args.ptr());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(module_exception("Error"), e.what());
  } catch (const HostAbort&) {
    // Only PythonHost throws HostAbort, and it turns it back into the Python error itself.
    PyErr_SetString(PyExc_SystemError, "host abort escaped the binding");
  }
}

}  // namespace

void init_errors(py::module_& m) {
  // Every failure the service reports derives from Exception, so the failure guards (and a host's
  // `except Exception`) catch them; OS failures stay OSError.
  py::object base = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc("epg.Error", "Base class of the errors epg raises.", PyExc_Exception, nullptr));
  m.attr("Error") = base;
  const char* subclasses[][2] = {
      {"ConfigError", "A configuration file is missing a key or holds something of the wrong shape."},
      {"DownloadError", "An HTTP transfer failed or answered with a status other than 2xx."},
      {"CommandError", "tar or gzip exited with a non-zero status."},
      {"StoreError", "The Redis server could not be reached or refused a command."},
      {"GuideError", "An XMLTV guide could not be read."},
  };
  for (const auto& [name, doc] : subclasses) {
    const std::string qualified = std::string("epg.") + name;
    m.attr(name) = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr));
  }
  py::register_exception_translator([](std::exception_ptr p) {
    if (p) set_python_error(p);
  });
}

void raise_as_python(std::exception_ptr error) {
  set_python_error(error);
  throw py::error_already_set();
}

std::string error_text(const py::error_already_set& error) {
  return py::str(error.value()).cast<std::string>();
}

}  // namespace epg::binding
