// The module's three functions (load_conf, load_epg and main) and the launcher's one-pass and
// check modes.
#pragma once

#include <pybind11/pybind11.h>

namespace epg::binding {

// Reads both configuration files: binds a new StoreClient to GBROKER, adds the guide sources to
// SOURCES, keeps their order in the file beside it and logs "sources: {...}".
void load_conf(const pybind11::module_& m);

// The sources a pass visits, as a new list: those of SOURCES that the last load_conf read, in the
// file's order, then any others the host put into SOURCES, as the set iterates them.
pybind11::list ordered_sources(const pybind11::module_& m);

// One guide pass for one source, as a pass's attempt makes it without the pass's record of keys:
// download and unpack, then the channel phase over `channels`. Raises what the failing step
// raised.
void load_epg(const pybind11::module_& m, const pybind11::object& channels,
              const pybind11::object& source);

// Configures the service and runs its hourly passes; leaves only by an exception. An exception
// raised while reading the configuration carries the attribute epg_configuration_error = True.
[[noreturn]] void run_service(const pybind11::module_& m);

// Configures the service like run_service, runs one pass without retries or sleep, and returns
// the pass report (also bound to LAST_PASS).
pybind11::object run_once(const pybind11::module_& m);

// Reads the configuration (errors marked as for run_service), then checks Redis (AUTH and PING),
// the channel service and the response headers of every source, printing one line per check.
// Writes nothing to Redis or the work directory. Returns whether every check passed.
bool check_service(const pybind11::module_& m);

}  // namespace epg::binding
