// The module's three functions: load_conf, load_epg and main.
#pragma once

#include <pybind11/pybind11.h>

#include "epg/guide/channel_phase.hpp"

namespace epg::binding {

// Reads both configuration files: binds a new StoreClient to GBROKER, adds the guide sources to
// SOURCES and logs "sources: {...}".
void load_conf(const pybind11::module_& m);

// One guide pass for one source: download and unpack, then the channel phase. pass_keys is the
// service pass's record of keys holding a non-empty guide (null when the host calls load_epg).
void load_epg(const pybind11::module_& m, const pybind11::object& channels,
              const pybind11::object& source, guide::PassKeys* pass_keys);

// Configures the service and runs its hourly passes; leaves only by an exception.
[[noreturn]] void run_service(const pybind11::module_& m);

}  // namespace epg::binding
