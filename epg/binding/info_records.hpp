// INFO records for the host's logger, a batch of one message at a time, with exactly the records
// that as many calls of logger.info(message) from the host's calling code would give.
#pragma once

#include <cstddef>
#include <optional>

#include <pybind11/pybind11.h>

namespace epg::binding {

// Where logging says a record comes from (LogRecord pathname, lineno, funcName) when
// logger.info is called from the Python code that is running now.
struct Caller {
  pybind11::object pathname;
  pybind11::object lineno;
  pybind11::object func_name;
};

// With the GIL held: the caller as logging.Logger.findCaller works it out from its own frame, for
// the Python frame that called into the module: the first frame, from the current one outwards,
// that logging does not count as its own. nullopt when no Python frame is running or every one is
// logging's own (logger.info itself then decides). Raises error_already_set.
std::optional<Caller> find_caller();

// True when calling logger.info(message) is, by logging's own code, isEnabledFor(INFO), then
// makeRecord(...) and handle(record): logger is a logging.Logger whose info, _log and findCaller
// are logging's own, neither overridden by a subclass nor replaced on the class or the instance.
// Raises error_already_set.
bool has_standard_info(pybind11::handle logger);

// Emits `times` INFO records of `message` through the logger as `times` calls of
// logger.info(message) from the host's calling code would. A standard logger (has_standard_info)
// gets one caller lookup for the whole lifetime of this object and, per record, isEnabledFor,
// makeRecord and handle, so the record factory, a subclass's makeRecord or handle, filters and
// handlers all see what they would have; any other logger gets its own info called per record.
// With the GIL held; raises error_already_set with whatever the logger raised.
class InfoRecords {
 public:
  void emit(pybind11::handle logger, const pybind11::str& message, std::size_t times);

 private:
  const Caller* caller();

  bool looked_up_ = false;
  std::optional<Caller> caller_;
};

}  // namespace epg::binding
