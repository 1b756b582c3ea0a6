// How core failures become Python exceptions: one mapping, used by pybind11's translator and by
// the service loop's own guards.
#pragma once

#include <exception>

#include <pybind11/pybind11.h>

namespace epg::binding {

// Creates epg.Error and its subclasses on the module and registers the translator.
void init_errors(pybind11::module_& m);

// Sets the Python error for a C++ exception (an epg error, OsError, std::exception) and throws
// pybind11::error_already_set. A pybind11::error_already_set is rethrown unchanged.
[[noreturn]] void raise_as_python(const std::exception_ptr& error);

// Runs fn; any C++ exception leaves as the matching Python exception (error_already_set).
template <class F>
decltype(auto) as_python_errors(F&& fn) {
  try {
    return fn();
  } catch (...) {
    raise_as_python(std::current_exception());
  }
}

// str(exception value) of a Python error, the way print() shows it.
std::string error_text(const pybind11::error_already_set& error);

}  // namespace epg::binding
