#include "epg/binding/service.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "epg/binding/errors.hpp"
#include "epg/binding/python_host.hpp"
#include "epg/binding/store.hpp"
#include "epg/config/config_files.hpp"
#include "epg/core/pass_report.hpp"
#include "epg/core/pass_schedule.hpp"
#include "epg/core/service_manager.hpp"
#include "epg/core/settings.hpp"
#include "epg/core/watchdog.hpp"
#include "epg/retrieval/guide_fetch.hpp"
#include "epg/retrieval/http.hpp"
#include "epg/retrieval/source_url.hpp"
#include "epg/retrieval/work_dir.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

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
    headers.emplace_back(py::str(pair[0]).cast<std::string>(),
                         py::str(pair[1]).cast<std::string>());
  }
  return headers;
}

// A lookup that failed, with the line the channel phase prints for it. The text is made here,
// with the GIL held: the Python error itself cannot travel through the core.
guide::LookedUp lookup_failure(const std::string& text) {
  return {std::nullopt, std::make_exception_ptr(Error(text))};
}

// Fills one field of a channel record the way `ch[key]` would read it; a tvgid must be a str,
// since it names a file.
guide::LookedUp look_up(const py::handle& record, const char* key, bool must_be_str = false) {
  try {
    py::object value = record[key];
    if (must_be_str && !py::isinstance<py::str>(value)) {
      return lookup_failure(std::string(key) +
                            " is not a string: " + py::repr(value).cast<std::string>());
    }
    return {py::str(value).cast<std::string>(), nullptr};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (e.matches(PyExc_KeyError)) {
      return lookup_failure(std::string("channel record has no '") + key + "'");
    }
    if (!PyMapping_Check(record.ptr()) || py::isinstance<py::str>(record) ||
        py::isinstance<py::list>(record) || py::isinstance<py::tuple>(record)) {
      std::string shown = py::repr(record).cast<std::string>();
      if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
      return lookup_failure("channel record is not a mapping: " + shown);
    }
    return lookup_failure(error_text(e));
  }
}

// The identifier a failure line names: the id, else the uid, else what print() shows for a
// value that is not there, None.
std::string failure_label(const guide::ChannelRecord& ch) {
  if (ch.id.value) return *ch.id.value;
  if (ch.uid.value) return *ch.uid.value;
  return "None";
}

std::vector<guide::ChannelRecord> channel_records(const py::object& channels) {
  std::vector<guide::ChannelRecord> records;
  for (const py::handle record : channels) {
    guide::ChannelRecord ch;
    ch.uid = look_up(record, "uid");
    ch.id = look_up(record, "id");
    ch.tvgid = look_up(record, "tvgid", /*must_be_str=*/true);
    ch.label = failure_label(ch);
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
    config::read_guide_sources(settings::kGuideConfigPath,
                               [&](const std::string& url) { sources.attr("add")(py::str(url)); });
  });
  log_info_record(m, "sources: " + printed_sources(sources));
}

void load_epg(const py::module_& m, const py::object& channels, const py::object& source,
              guide::PassKeys* pass_keys, LoadReport* report) {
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
    const std::uint64_t bytes = host.run_released([&] {
      work_dir.emplace(settings::kWorkDir, host);
      return retrieval::fetch_guide(url, headers, *work_dir, host);
    });
    if (report != nullptr) report->bytes = bytes;
  });

  const std::vector<guide::ChannelRecord> records = channel_records(channels);
  std::unique_ptr<Store> store = store_for(m.attr("GBROKER"), host);
  guide::ChannelPhaseOptions options;
  options.work_dir = work_dir->path();
  options.work_dir_fd = work_dir->fd();
  options.expiry_seconds = settings::kGuideExpirySeconds;
  options.pass_keys = pass_keys;
  if (report != nullptr) {
    options.counts = &report->counts;
    report->channel_phase_started = true;
  }
  as_python_errors([&] {
    host.run_released([&] { guide::run_channel_phase(records, *store, host, options); });
  });
}

namespace {

py::module_ time_module() { return py::module_::import("time"); }

// The host's clock and sleep, looked up at every call, so a host can replace both.
double host_clock() { return time_module().attr("monotonic")().cast<double>(); }
void host_sleep(double seconds) { time_module().attr("sleep")(seconds); }

retrieval::HttpLimits channel_service_limits() {
  retrieval::HttpLimits limits;
  limits.connect_timeout = std::chrono::seconds(10);
  limits.total_timeout = std::chrono::seconds(60);
  limits.max_body_bytes = settings::kChannelListMaxBytes;
  return limits;
}

// load_conf, with what it raises marked for the launcher, which ends with EX_CONFIG on it.
void load_conf_marking_errors(const py::module_& m) {
  try {
    load_conf(m);
  } catch (py::error_already_set& e) {
    if (PyObject_SetAttrString(e.value().ptr(), "epg_configuration_error", Py_True) != 0) {
      PyErr_Clear();
    }
    throw;
  }
}

// main's first steps: INFO logging, the start-up record, the configuration, then READY.
void configure(const py::module_& m) {
  m.attr("logger").attr("setLevel")(py::module_::import("logging").attr("INFO"));
  log_info_record(m, "EPG for Tavora started");
  load_conf_marking_errors(m);
  notify_service_manager("READY=1\nSTATUS=configured with " +
                         std::to_string(py::len(m.attr("SOURCES"))) +
                         " sources, first pass starting");
}

struct Attempt {
  SourceReport report;
  bool retry = false;  // failed before the channel phase: the download or the channel list
};

// One source inside main's failure guard: "start", the channel list, load_epg, "finished".
Attempt attempt_source(const py::module_& m, const py::handle& source, guide::PassKeys& pass_keys) {
  Attempt attempt;
  attempt.report.source = shown_source(source);
  LoadReport load;
  const double started = host_clock();
  try {
    print_to_host_stdout(attempt.report.source + ": start");
    PythonHost host(m);
    const std::string body = as_python_errors([&] {
      return host.run_released([&] {
        return retrieval::http_get_body(settings::kChannelServiceUrl, {}, channel_service_limits(),
                                        host);
      });
    });
    py::object channels = py::module_::import("json").attr("loads")(py::bytes(body));
    load_epg(m, channels, py::reinterpret_borrow<py::object>(source), &pass_keys, &load);
    print_to_host_stdout(attempt.report.source + ": finished");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const std::string text = error_text(e);
    print_to_host_stdout(text);
    attempt.report.error = text;
    attempt.retry = !load.channel_phase_started;
  }
  SourceReport& r = attempt.report;
  r.seconds = host_clock() - started;
  r.bytes = load.bytes;
  r.channels_stored = load.counts.stored;
  r.channels_empty = load.counts.empty;
  r.channels_failed = load.counts.failed;
  r.failed_channels = std::move(load.counts.failed_labels);
  r.programmes = load.counts.programmes;
  return attempt;
}

py::dict source_object(const SourceReport& r) {
  py::list failed;
  for (const std::string& label : r.failed_channels) failed.append(to_str(label));
  return py::dict("source"_a = to_str(r.source),
                  "outcome"_a = r.error ? py::object(to_str(*r.error)) : py::object(py::str("ok")),
                  "attempts"_a = r.attempts, "bytes"_a = r.bytes,
                  "channels_stored"_a = r.channels_stored, "channels_empty"_a = r.channels_empty,
                  "channels_failed"_a = r.channels_failed, "failed_channels"_a = failed,
                  "programmes"_a = r.programmes, "seconds"_a = r.seconds);
}

// LAST_PASS as the host sees it: plain dicts and lists, so it prints and serialises as is.
py::dict pass_object(const PassReport& report) {
  py::list sources;
  for (const SourceReport& r : report.sources) sources.append(source_object(r));
  return py::dict(
      "pass"_a = report.number, "seconds"_a = report.seconds, "sources_ok"_a = report.sources_ok(),
      "channels_stored"_a = report.channels_stored(),
      "channels_failed"_a = report.channels_failed(), "programmes"_a = report.programmes(),
      "bytes"_a = report.bytes(), "sources"_a = sources);
}

enum class PassMode { kService, kOnce };

// One pass: every source once, then (in the service) the retries that the schedule plans and the
// sleep until the next pass is due. LAST_PASS and the service manager's STATUS are brought up to
// date before every sleep. The watchdog learns of every source done and of every sleep.
py::object run_pass(const py::module_& m, std::size_t number, PassMode mode) {
  guide::PassKeys pass_keys;  // shared by the retries: they are part of the pass
  // A snapshot, so that a host editing SOURCES during the pass cannot break the iteration.
  const py::list sources(m.attr("SOURCES"));
  const double start = host_clock();
  PassSchedule schedule(sources.size(), start);
  PassReport report;
  report.number = number;
  report.sources.resize(sources.size());
  bool first_round_timed = false;
  bool changed = true;
  py::object published = py::none();
  for (;;) {
    const PassSchedule::Step step = schedule.next(host_clock());
    if (step.kind == PassSchedule::Step::Kind::kAttempt) {
      const double started = host_clock();
      Attempt attempt = attempt_source(m, sources[step.source], pass_keys);
      attempt.report.attempts = schedule.attempts(step.source) + 1;
      report.sources[step.source] = std::move(attempt.report);
      schedule.record(step.source, attempt.retry && mode == PassMode::kService, started,
                      host_clock());
      service_watchdog::progress();
      changed = true;
      continue;
    }
    if (!first_round_timed) {
      report.seconds = host_clock() - start;
      first_round_timed = true;
    }
    if (changed) {
      published = pass_object(report);
      m.attr("LAST_PASS") = published;
      notify_service_manager("STATUS=" + status_line(report));
      changed = false;
    }
    if (mode == PassMode::kOnce) return published;
    service_watchdog::sleeping_for(step.seconds);
    host_sleep(step.seconds);
    service_watchdog::awake();
    if (step.kind == PassSchedule::Step::Kind::kNextPass) return published;
  }
}

struct HeadersSeen {};

}  // namespace

void run_service(const py::module_& m) {
  // Pings systemd's watchdog, when it has one, for as long as the passes get on; stops with main.
  const std::unique_ptr<Watchdog> watchdog = service_watchdog::start();
  configure(m);
  for (std::size_t number = 1;; ++number) run_pass(m, number, PassMode::kService);
}

py::object run_once(const py::module_& m) {
  const std::unique_ptr<Watchdog> watchdog = service_watchdog::start();
  configure(m);
  return run_pass(m, 1, PassMode::kOnce);
}

bool check_service(const py::module_& m) {
  bool all_passed = true;
  const auto report = [&all_passed](bool ok, const std::string& what) {
    print_to_host_stdout(std::string(ok ? "ok    " : "FAIL  ") + what);
    all_passed = all_passed && ok;
  };
  // Runs one check; an Exception fails it with its text, anything else passes through.
  const auto check = [&report](const std::string& name, const auto& fn) {
    try {
      report(true, name + ": " + as_python_errors(fn));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      report(false, name + ": " + error_text(e));
    }
  };

  load_conf_marking_errors(m);
  const py::list sources(m.attr("SOURCES"));
  report(true, std::string("configuration: ") + settings::kBrokerConfigPath + " and " +
                   settings::kGuideConfigPath + ", " + std::to_string(sources.size()) + " sources");

  check(
      std::string("Redis at ") + settings::kStoreHost + ":" + std::to_string(settings::kStorePort),
      [&] {
        m.attr("GBROKER").attr("ping")();
        return std::string("authenticated, PING answered");
      });

  check(std::string("channel service ") + settings::kChannelServiceUrl, [&] {
    PythonHost host(m);
    std::string body;
    as_python_errors([&] {
      host.run_released([&] {
        retrieval::http_get(
            settings::kChannelServiceUrl, {}, channel_service_limits(),
            retrieval::AcceptStatus::kSuccess, [&body](std::string_view bytes) { body += bytes; },
            host);
      });
    });
    py::object channels = py::module_::import("json").attr("loads")(py::bytes(body));
    if (!py::isinstance<py::list>(channels)) {
      throw py::type_error("the channel list is not a JSON array but " +
                           py::str(py::type::of(channels).attr("__name__")).cast<std::string>());
    }
    std::size_t with_tvgid = 0;
    for (const guide::ChannelRecord& record : channel_records(channels)) {
      if (record.tvgid.value && !record.tvgid.value->empty()) ++with_tvgid;
    }
    return std::to_string(py::len(channels)) + " channels, " + std::to_string(with_tvgid) +
           " with a tvgid";
  });

  const retrieval::HeaderList headers = request_headers(m);
  for (const py::handle source : sources) {
    check("source " + shown_source(source), [&] {
      const std::string url = py::str(source).cast<std::string>();
      PythonHost host(m);
      // A GET abandoned at the first body byte: the same request a pass makes, without the
      // transfer (some servers refuse HEAD).
      const long status = as_python_errors([&] {
        return host.run_released([&]() -> long {
          try {
            return retrieval::http_get(
                       url, headers, {}, retrieval::AcceptStatus::kSuccess,
                       [](std::string_view) { throw HeadersSeen{}; }, host)
                .status;
          } catch (const HeadersSeen&) {
            return 0;
          }
        });
      });
      return std::string(status == 0 ? "answered with a 2xx status"
                                     : "answered with status " + std::to_string(status)) +
             ", headers only";
    });
  }
  return all_passed;
}

}  // namespace epg::binding
