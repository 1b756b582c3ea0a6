// The module's three functions (load_conf, load_epg and main) and the launcher's one-pass and
// check modes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "epg/guide/channel_phase.hpp"
#include "epg/retrieval/background_download.hpp"

namespace epg::binding {

// Reads both configuration files: binds a new StoreClient to GBROKER, adds the guide sources to
// SOURCES, keeps their order in the file beside it and logs "sources: {...}".
void load_conf(const pybind11::module_& m);

// The sources a pass visits, as a new list: those of SOURCES that the last load_conf read, in the
// file's order, then any others the host put into SOURCES, as the set iterates them.
pybind11::list ordered_sources(const pybind11::module_& m);

// What one load_epg did, for the pass report.
struct LoadReport {
  std::uint64_t bytes = 0;
  // Whether the failure, if any, is one that another attempt may mend: the network, an HTTP
  // status, the unpacking, a full disk, a channel list that is not a list. A wrong type, the
  // host's configuration or the work directory's refusal are not, nor anything in the channel
  // phase, which costs single channels.
  bool mendable = false;
  guide::ChannelPhaseCounts counts;
};

// One guide pass for one source: download and unpack, then the channel phase. pass_keys is the
// service pass's record of keys holding a non-empty guide (null when the host calls load_epg);
// report, when given, receives the figures of the pass. With download_deadline (on the host's
// time.monotonic, read when the download starts) the download is stopped when it is reached.
// With `prefetched` (the source's download, started ahead of its turn in its own work directory
// handle) its body or failure is awaited instead of a download, with Ctrl-C looked at while it
// runs.
void load_epg(const pybind11::module_& m, const pybind11::object& channels,
              const pybind11::object& source, guide::PassKeys* pass_keys,
              LoadReport* report = nullptr, std::optional<double> download_deadline = {},
              std::unique_ptr<retrieval::BackgroundDownload> prefetched = nullptr);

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
