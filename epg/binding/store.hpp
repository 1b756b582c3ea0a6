// The store client class seen by the host, and the adapter that lets the guide pass store
// through whatever object GBROKER holds.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "epg/binding/python_host.hpp"
#include "epg/core/store.hpp"

namespace epg::binding {

// Defines epg.StoreClient.
void init_store(pybind11::module_& m);

// Creates the client that load_conf binds to GBROKER.
pybind11::object make_store_client(const std::optional<std::string>& password);

// The Store the channel phase should use for this GBROKER: the native client itself when GBROKER
// is exactly an epg.StoreClient (no GIL needed per command), otherwise an adapter that calls
// GBROKER.set(name, value, ex=...) and GBROKER.expire(name, time) with the GIL held. An Exception
// raised by set fails the channel with its text, one raised by expire fails that key; anything
// else (KeyboardInterrupt, SystemExit) aborts the phase.
std::unique_ptr<Store> store_for(pybind11::object broker, PythonHost& host);

}  // namespace epg::binding
