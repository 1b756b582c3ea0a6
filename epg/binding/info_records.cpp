#include "epg/binding/info_records.hpp"

#include <Python.h>
#include <frameobject.h>

#include <array>

namespace py = pybind11;

namespace epg::binding {
namespace {

// The logging module as sys.modules holds it: once per batch, without the import machinery.
py::module_ logging_module() {
  if (PyObject* module = PyImport_GetModule(py::str("logging").ptr())) {
    return py::reinterpret_steal<py::module_>(module);
  }
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  return py::module_::import("logging");
}

// What logging records when it is set not to look for callers (logging._srcfile = None).
Caller unknown_caller() {
  return Caller{py::str("(unknown file)"), py::int_(0), py::str("(unknown function)")};
}

// callable(*args) without building an argument tuple: these calls run once or twice per record.
// args[0] is a spare slot that lets a bound method put its self there instead of copying the rest.
template <std::size_t N>
py::object call(const py::object& callable, std::array<PyObject*, N>& args) {
  static_assert(N >= 1);
  const std::size_t nargs = (N - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET;
#if PY_VERSION_HEX >= 0x03090000
  PyObject* result = PyObject_Vectorcall(callable.ptr(), args.data() + 1, nargs, nullptr);
#else
  PyObject* result = _PyObject_Vectorcall(callable.ptr(), args.data() + 1, nargs, nullptr);
#endif
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

bool truthy(const py::object& value) {
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth != 0;
}

// One call of logger.info per record: exactly what the host would get from Python.
void info_per_record(py::handle logger, const py::str& message, std::size_t times) {
  const py::object info = logger.attr("info");
  for (std::size_t i = 0; i < times; ++i) info(message);
}

}  // namespace

std::optional<Caller> find_caller() {
  const py::module_ logging = py::module_::import("logging");
  const py::object srcfile = py::getattr(logging, "_srcfile", py::none());
  if (!py::bool_(srcfile)) return unknown_caller();
  PyFrameObject* current = PyEval_GetFrame();  // borrowed; the module's Python caller
  if (current == nullptr) return std::nullopt;
  // Newer logging says itself which frames it skips (its own file and importlib's bootstrap);
  // older logging skips the frames whose normcased file is _srcfile.
  const py::object is_internal = py::getattr(logging, "_is_internal_frame", py::none());
  const py::object normcase = py::module_::import("os").attr("path").attr("normcase");
  py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(current));
  while (!frame.is_none()) {
    const py::object code = frame.attr("f_code");
    const bool internal = is_internal.is_none() ? normcase(code.attr("co_filename")).equal(srcfile)
                                                : py::bool_(is_internal(frame)).cast<bool>();
    if (!internal) {
      return Caller{code.attr("co_filename"), frame.attr("f_lineno"), code.attr("co_name")};
    }
    frame = frame.attr("f_back");
  }
  return std::nullopt;
}

bool has_standard_info(py::handle logger) {
  const py::module_ logging = logging_module();
  const py::object logger_class = logging.attr("Logger");
  if (!py::isinstance(logger, logger_class)) return false;
  PyObject* logging_globals = PyModule_GetDict(logging.ptr());  // borrowed
  for (const char* name : {"info", "_log", "findCaller"}) {
    const py::object bound = logger.attr(name);
    if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_SELF(bound.ptr()) != logger.ptr()) {
      return false;
    }
    PyObject* function = PyMethod_GET_FUNCTION(bound.ptr());
    // The class's own method, and one that logging itself defined (not a host's patch of it).
    if (function != logger_class.attr(name).ptr() || !PyFunction_Check(function) ||
        PyFunction_GET_GLOBALS(function) != logging_globals) {
      return false;
    }
  }
  return true;
}

const Caller* InfoRecords::caller() {
  // The Python frame that called into the module stays suspended in that call while the module
  // runs, so its place, and with it the caller of every record, is the same for the whole call.
  if (!looked_up_) {
    caller_ = find_caller();
    looked_up_ = true;
  }
  return caller_ ? &*caller_ : nullptr;
}

void InfoRecords::emit(py::handle logger, const py::str& message, std::size_t times) {
  if (times == 0) return;
  if (!has_standard_info(logger)) return info_per_record(logger, message, times);
  const py::object info_level = logging_module().attr("INFO");
  const py::object is_enabled_for = logger.attr("isEnabledFor");
  std::array<PyObject*, 2> level_arg{nullptr, info_level.ptr()};
  if (!truthy(call(is_enabled_for, level_arg))) return;
  const Caller* from = caller();
  if (from == nullptr) return info_per_record(logger, message, times);

  const py::object name = logger.attr("name");
  const py::object make_record = logger.attr("makeRecord");
  const py::object handle = logger.attr("handle");
  const py::tuple no_args;
  // Logger._log's call: name, level, fn, lno, msg, args, exc_info, func, extra, sinfo.
  // Slot 0 is call()'s spare.
  std::array<PyObject*, 11> record_args{
      nullptr,       name.ptr(),    info_level.ptr(), from->pathname.ptr(),  from->lineno.ptr(),
      message.ptr(), no_args.ptr(), Py_None,          from->func_name.ptr(), Py_None,
      Py_None};
  for (std::size_t i = 0; i < times; ++i) {
    // logger.info asks before every record; a handler or filter may have changed the level or
    // called logging.disable while the previous record was handled.
    if (i > 0 && !truthy(call(is_enabled_for, level_arg))) return;
    const py::object record = call(make_record, record_args);
    std::array<PyObject*, 2> record_arg{nullptr, record.ptr()};
    call(handle, record_arg);
  }
}

}  // namespace epg::binding
