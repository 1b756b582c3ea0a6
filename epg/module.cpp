// The `epg` module as the host interpreter loads it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "epg/binding/errors.hpp"
#include "epg/binding/python_host.hpp"
#include "epg/binding/service.hpp"
#include "epg/binding/store.hpp"
#include "epg/core/settings.hpp"

namespace py = pybind11;

namespace {
// The functions find their module state through sys.modules rather than a captured module object,
// which would keep the module alive from inside itself.
py::module_ this_module() { return py::module_::import("epg"); }
}  // namespace

PYBIND11_MODULE(epg, m) {
  m.doc() = "XMLTV programme-guide ingester: call main() to run the service.";

  // 1. The host modules the service uses; a failing import fails the load here.
  for (const char* name : {"logging", "time", "json", "sys"}) py::module_::import(name);

  // 2. Module state, looked up on the module whenever it is used, so a host may rebind it.
  m.attr("GBROKER") = py::none();
  m.attr("SOURCES") = py::set();
  py::dict headers;
  headers["User-Agent"] = epg::settings::kUserAgent;
  m.attr("HEADERS") = headers;
  // The report of the last pass of main (or of the launcher's --once); None before the first.
  m.attr("LAST_PASS") = py::none();
  m.attr("__version__") = EPG_VERSION;

  // 3-4. Logging: a stderr handler unless the host configured logging already, and the root logger.
  py::module_ logging = py::module_::import("logging");
  logging.attr("basicConfig")();
  m.attr("logger") = logging.attr("getLogger")();

  // 5. Error classes, the store client class, and the five functions.
  epg::binding::init_errors(m);
  epg::binding::init_store(m);

  m.def(
      "load_conf", []() { epg::binding::load_conf(this_module()); },
      "Read the broker and guide configuration files: bind GBROKER, add to SOURCES.");
  m.def(
      "load_epg",
      [](const py::object& channels, const py::object& source) {
        epg::binding::load_epg(this_module(), channels, source);
      },
      py::arg("channels"), py::arg("source"),
      "Download and unpack one guide source, then store the guide of every channel.");
  m.def(
      "main", []() { epg::binding::run_service(this_module()); },
      "Run the service: configure once, then a guide pass over every source each hour. Never "
      "returns.");
  // For the launcher (epg_launcher): one pass, and the checks of a configuration.
  m.def(
      "_once", []() { return epg::binding::run_once(this_module()); },
      "Configure, run one pass over every source without retries or sleep, and return "
      "LAST_PASS.");
  m.def(
      "_check", []() { return epg::binding::check_service(this_module()); },
      "Read the configuration, then check Redis, the channel service and every source without "
      "writing anything. Returns whether every check passed.");
}
