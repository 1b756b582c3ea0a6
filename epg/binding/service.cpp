#include "epg/binding/service.hpp"

#include <optional>
#include <string>
#include <vector>

#include "epg/binding/errors.hpp"
#include "epg/binding/python_host.hpp"
#include "epg/binding/store.hpp"
#include "epg/config/config_files.hpp"
#include "epg/core/settings.hpp"
#include "epg/retrieval/guide_fetch.hpp"
#include "epg/retrieval/http.hpp"
#include "epg/retrieval/source_url.hpp"
#include "epg/retrieval/work_dir.hpp"

namespace py = pybind11;

namespace epg::binding {
namespace {

// A source as it may be shown: its string form, with any password in the URL masked.
std::string shown_source(const py::handle& source) {
  if (py::isinstance<py::str>(source)) {
    return retrieval::redact_url(source.cast<std::string>());
  }
  return py::str(source).cast<std::string>();
}

// The set as Python prints it ({'a', 'b'}, or set() when empty), with each URL masked.
std::string printed_sources(const py::handle& sources) {
  std::string text;
  for (const py::handle item : sources) {
    text += text.empty() ? "{" : ", ";
    if (py::isinstance<py::str>(item)) {
      text += py::repr(py::str(shown_source(item))).cast<std::string>();
    } else {
      text += py::repr(item).cast<std::string>();
    }
  }
  return text.empty() ? "set()" : text + "}";
}

retrieval::HeaderList request_headers(const py::module_& m) {
  retrieval::HeaderList headers;
  for (const py::handle item : m.attr("HEADERS").attr("items")()) {
    const auto pair = item.cast<py::tuple>();
    headers.emplace_back(py::str(pair[0]).cast<std::string>(), py::str(pair[1]).cast<std::string>());
  }
  return headers;
}

// Fills one field of a channel record the way `ch[key]` would read it; a tvgid must be a str,
// since it names a file.
guide::LookedUp look_up(const py::handle& record, const char* key, bool must_be_str = false) {
  try {
    py::object value = record[key];
    if (must_be_str && !py::isinstance<py::str>(value)) {
      return {std::nullopt, std::string(key) + " is not a string: " + py::repr(value).cast<std::string>()};
    }
    return {py::str(value).cast<std::string>(), {}};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (e.matches(PyExc_KeyError)) return {std::nullopt, std::string("channel record has no '") + key + "'"};
    if (!PyMapping_Check(record.ptr()) || py::isinstance<py::str>(record) ||
        py::isinstance<py::list>(record) || py::isinstance<py::tuple>(record)) {
      std::string shown = py::repr(record).cast<std::string>();
      if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
      return {std::nullopt, "channel record is not a mapping: " + shown};
    }
    return {std::nullopt, error_text(e)};
  }
}

std::vector<guide::ChannelRecord> channel_records(const py::object& channels) {
  std::vector<guide::ChannelRecord> records;
  for (const py::handle record : channels) {
    guide::ChannelRecord ch;
    ch.uid = look_up(record, "uid");
    ch.id = look_up(record, "id");
    ch.tvgid = look_up(record, "tvgid", /*must_be_str=*/true);
    records.push_back(std::move(ch));
  }
  return records;
}

}  // namespace

void load_conf(const py::module_& m) {
  const config::BrokerConfig broker =
      as_python_errors([] { return config::read_broker_config(settings::kBrokerConfigPath); });
  m.attr("GBROKER") = make_store_client(broker.password);

  py::object sources = m.attr("SOURCES");
  as_python_errors([&] {
    config::read_guide_sources(settings::kGuideConfigPath, [&](const std::string& url) {
      sources.attr("add")(py::str(url));
    });
  });
  log_info(m, "sources: " + printed_sources(sources));
}

void load_epg(const py::module_& m, const py::object& channels, const py::object& source,
              guide::PassKeys* pass_keys) {
  if (!py::isinstance<py::str>(source)) {
    throw py::type_error("source must be a URL string, not " +
                         py::str(py::type::of(source).attr("__name__")).cast<std::string>());
  }
  const std::string url = source.cast<std::string>();
  const retrieval::HeaderList headers = request_headers(m);
  PythonHost host(m);
  // Checked once and held open: the download, the unpacking and the channel phase all work
  // through this one handle.
  std::optional<retrieval::WorkDir> work_dir;
  as_python_errors([&] {
    host.run_released([&] {
      work_dir.emplace(settings::kWorkDir, host);
      retrieval::fetch_guide(url, headers, *work_dir, host);
    });
  });

  const std::vector<guide::ChannelRecord> records = channel_records(channels);
  std::unique_ptr<Store> store = store_for(m.attr("GBROKER"), host);
  guide::ChannelPhaseOptions options;
  options.work_dir = work_dir->path();
  options.work_dir_fd = work_dir->fd();
  options.expiry_seconds = settings::kGuideExpirySeconds;
  options.pass_keys = pass_keys;
  as_python_errors([&] {
    host.run_released([&] { guide::run_channel_phase(records, *store, host, options); });
  });
}

void run_service(const py::module_& m) {
  m.attr("logger").attr("setLevel")(py::module_::import("logging").attr("INFO"));
  log_info(m, "EPG for Tavora started");
  load_conf(m);
  retrieval::HttpLimits channel_service_limits;
  channel_service_limits.connect_timeout_s = 10;
  channel_service_limits.total_timeout_s = 60;
  for (;;) {
    guide::PassKeys pass_keys;
    // A snapshot, so that a host editing SOURCES during the pass cannot break the iteration.
    const py::list sources(m.attr("SOURCES"));
    for (const py::handle source : sources) {
      try {
        print_line(shown_source(source) + ": start");
        PythonHost host(m);
        const std::string body = as_python_errors([&] {
          return host.run_released([&] {
            return retrieval::http_get_body(settings::kChannelServiceUrl, {}, channel_service_limits,
                                            host);
          });
        });
        py::object channels = py::module_::import("json").attr("loads")(py::bytes(body));
        load_epg(m, channels, py::reinterpret_borrow<py::object>(source), &pass_keys);
        print_line(shown_source(source) + ": finished");
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_line(error_text(e));
      }
    }
    py::module_::import("time").attr("sleep")(settings::kPassIntervalSeconds);
  }
}

}  // namespace epg::binding
