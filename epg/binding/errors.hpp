// How core failures and core text become Python objects: one mapping, used by pybind11's
// translator and by the service loop's own guards, and one way each to decode native text.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "epg/core/errors.hpp"

namespace epg::binding {

// Python str from native text (UTF-8, or bytes a program or an archive gave): a byte that is not
// UTF-8 becomes \xNN (the "backslashreplace" handler). Never a decode error, and never a lone
// surrogate, so the str always prints and logs on a strict UTF-8 stream.
pybind11::str to_str(std::string_view text);

// UTF-8 bytes of a Python str; a lone surrogate (a name os.fsdecode gave) becomes \udcNN rather
// than an encode error.
std::string text_of(const pybind11::handle& str);

// OSError(errno, strerror) or, with a path, OSError(errno, strerror, filename): Python picks the
// matching subclass (FileNotFoundError, PermissionError, ...). The filename is decoded as
// os.fsdecode decodes a name from the OS, so it names the same file when handed back to os.
pybind11::object make_os_error(int error, std::string_view reason,
                               std::optional<std::string_view> path);

// A failed program in subprocess.CalledProcessError's words, with the program's reason after a
// colon ("Command 'gzip -d x.gz' returned non-zero exit status 1: gzip: ..." or "Command '...'
// died with signal 9."): the text of epg.CommandError.
std::string command_error_text(const CommandError& error);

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

// str(exception value) of a Python error, the way print() shows it, as UTF-8.
std::string error_text(const pybind11::error_already_set& error);

}  // namespace epg::binding
