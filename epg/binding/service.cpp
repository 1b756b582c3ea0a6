#include "epg/binding/service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "epg/binding/errors.hpp"
#include "epg/binding/python_host.hpp"
#include "epg/binding/store.hpp"
#include "epg/config/config_files.hpp"
#include "epg/core/service_manager.hpp"
#include "epg/core/settings.hpp"
#include "epg/core/utf8.hpp"
#include "epg/core/watchdog.hpp"
#include "epg/service/attempt.hpp"
#include "epg/service/checks.hpp"
#include "epg/service/pass_report.hpp"
#include "epg/service/service.hpp"
#include "epg/service/source_order.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace epg::binding {
namespace {

// A source as it may be shown: its string form, with any password in the URL masked.
std::string shown_source(const py::handle& source) {
  if (py::isinstance<py::str>(source)) {
    return shown_url(source.cast<std::string>());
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

// The URL of a source; anything but a str is refused, by a pass and by --check alike.
std::string source_url(const py::handle& source) {
  if (!py::isinstance<py::str>(source)) {
    // Raised as the Python error itself, as every failure that leaves load_epg is.
    raise_as_python(std::make_exception_ptr(py::type_error(
        source_refusal(py::str(py::type::of(source).attr("__name__")).cast<std::string>()))));
  }
  return source.cast<std::string>();
}

// The host's clocks, looked up at every call, so a host can replace them (and its sleep).
double host_clock() { return py::module_::import("time").attr("monotonic")().cast<double>(); }
// The host's wall clock, looked up likewise.
double host_wall_clock() { return py::module_::import("time").attr("time")().cast<double>(); }

py::object optional_number(const std::optional<std::int64_t>& value) {
  return value ? py::object(py::int_(*value)) : py::object(py::none());
}
py::object optional_number(const std::optional<double>& value) {
  return value ? py::object(py::float_(*value)) : py::object(py::none());
}

RequestHeaders request_headers(const py::module_& m) {
  RequestHeaders headers;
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
      if (shown.size() > 80) shown = std::string(utf8_prefix(shown, 77)) + "...";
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

namespace {

// The settings of epg.yml as the last load_conf read them: load_epg reads by its channel_map and
// mends by its guide_fixes.
config::GuideSettings& configured_guide_settings() {
  static config::GuideSettings settings;
  return settings;
}

// load_conf, answering the settings of epg.yml beside its sources.
config::GuideSettings read_configuration(const py::module_& m) {
  const config::BrokerConfig broker =
      as_python_errors([] { return config::read_broker_config(settings::kBrokerConfigPath); });
  m.attr("GBROKER") = make_store_client(broker.password);

  py::object sources = m.attr("SOURCES");
  SourceOrder& order = configured_source_order();
  order.clear();
  configured_guide_settings() = {};
  config::GuideSettings guide_settings = as_python_errors([&] {
    return config::read_guide_sources(settings::kGuideConfigPath, [&](const std::string& url) {
      sources.attr("add")(py::str(url));
      order.configured(url);
    });
  });
  configured_guide_settings() = guide_settings;
  log_info_record(m, "sources: " + printed_sources(sources));
  return guide_settings;
}

}  // namespace

void load_conf(const py::module_& m) { read_configuration(m); }

py::list ordered_sources(const py::module_& m) {
  const py::list present(m.attr("SOURCES"));
  std::vector<std::optional<std::string>> urls;
  for (const py::handle item : present) {
    urls.push_back(py::isinstance<py::str>(item) ? std::optional(item.cast<std::string>())
                                                 : std::nullopt);
  }
  py::list visit;
  for (const std::size_t i : configured_source_order().visit(urls)) visit.append(present[i]);
  return visit;
}

void load_epg(const py::module_& m, const py::object& channels, const py::object& source) {
  AttemptPlan plan;
  plan.url = source_url(source);
  plan.headers = request_headers(m);
  plan.work_dir = settings::kWorkDir;
  const config::GuideSettings& configured = configured_guide_settings();
  const guide::ChannelMap channel_map = channel_map_of(configured.channel_map);
  if (!channel_map.empty()) plan.channel_map = &channel_map;
  plan.mend_programmes = configured.guide_fixes == config::GuideFixes::kFix;
  PythonHost host(m);
  // Made with the GIL, once the guide is unpacked, and released with it.
  std::unique_ptr<Store> store;
  AttemptFigures figures;
  as_python_errors([&] {
    host.run_released([&] {
      run_attempt(
          std::move(plan), host,
          [&] {
            const py::gil_scoped_acquire gil;
            try {
              return channel_records(channels);
            } catch (py::error_already_set& e) {  // the channel list is not a list of records
              host.abort_with(std::move(e));
            }
          },
          [&]() -> Store& {
            const py::gil_scoped_acquire gil;
            try {
              store = store_for(m.attr("GBROKER"), host);
            } catch (py::error_already_set& e) {
              host.abort_with(std::move(e));
            }
            return *store;
          },
          figures);
    });
  });
}

namespace {

// load_conf, with what it raises marked for the launcher, which ends with EX_CONFIG on it.
config::GuideSettings load_conf_marking_errors(const py::module_& m) {
  try {
    return read_configuration(m);
  } catch (py::error_already_set& e) {
    if (PyObject_SetAttrString(e.value().ptr(), "epg_configuration_error", Py_True) != 0) {
      PyErr_Clear();
    }
    throw;
  }
}

// main's first steps: INFO logging, the start-up record, the configuration.
config::GuideSettings configure(const py::module_& m) {
  m.attr("logger").attr("setLevel")(py::module_::import("logging").attr("INFO"));
  log_info_record(m, "EPG for Tavora started");
  return load_conf_marking_errors(m);
}

py::object shortest_channel(const std::optional<monitoring::ChannelHorizon>& shortest) {
  return shortest ? py::object(to_str(shortest->tvgid)) : py::object(py::none());
}
std::optional<std::int64_t> shortest_seconds(
    const std::optional<monitoring::ChannelHorizon>& shortest) {
  if (!shortest) return std::nullopt;
  return shortest->seconds;
}

// Programmes by kind, every kind of the first `kinds`.
py::dict fault_counts(const guide::FaultCounts& counts, std::size_t kinds) {
  py::dict out;
  for (std::size_t kind = 0; kind < kinds; ++kind) {
    out[to_str(guide::fault_name(static_cast<guide::ProgrammeFault>(kind)))] = counts.counts[kind];
  }
  return out;
}

py::object fault_example(const std::optional<guide::FaultExample>& example) {
  if (!example) return py::none();
  return py::dict("channel"_a = to_str(example->tvgid),
                  "kind"_a = to_str(guide::fault_name(example->kind)),
                  "start"_a = to_str(example->start), "stop"_a = to_str(example->stop));
}

py::dict source_object(const SourceReport& r) {
  py::list failed;
  for (const std::string& label : r.failed_channels) failed.append(to_str(label));
  py::dict source(
      "source"_a = to_str(r.source),
      "outcome"_a = r.error ? py::object(to_str(*r.error)) : py::object(py::str("ok")),
      "attempts"_a = r.attempts, "bytes"_a = r.bytes, "channels_stored"_a = r.channels_stored,
      "channels_empty"_a = r.channels_empty, "channels_failed"_a = r.channels_failed,
      "failed_channels"_a = failed, "programmes"_a = r.programmes, "seconds"_a = r.seconds,
      "latest_end"_a = optional_number(r.coverage.latest_end),
      "horizon_seconds"_a = optional_number(r.horizon_seconds),
      "shortest_horizon_seconds"_a = optional_number(shortest_seconds(r.coverage.shortest)),
      "shortest_horizon_channel"_a = shortest_channel(r.coverage.shortest),
      "median_horizon_seconds"_a = optional_number(r.coverage.median), "stale"_a = r.stale,
      "shrunk"_a = r.shrunk, "last_success"_a = optional_number(r.last_success),
      "channels_held"_a = r.channels_held,
      "programme_faults"_a = fault_counts(r.programme_faults, guide::kFaultKinds),
      "programme_fault_example"_a = fault_example(r.fault_example),
      "programme_fixes"_a = r.programme_fixes
                                ? py::object(fault_counts(*r.programme_fixes, guide::kFixKinds))
                                : py::object(py::none()));
  if (r.filled_hours) source["filled_hours"] = *r.filled_hours;
  return source;
}

py::dict near_miss_object(const monitoring::NearMiss& miss) {
  py::list candidates;
  for (const monitoring::NearMissCandidate& c : miss.candidates) {
    py::list sources;
    for (const std::string& source : c.sources) sources.append(to_str(source));
    candidates.append(py::dict("id"_a = to_str(c.id), "sources"_a = sources));
  }
  return py::dict("tvgid"_a = to_str(miss.tvgid), "near_misses"_a = candidates,
                  "message"_a = to_str(monitoring::near_miss_message(miss)));
}

// LAST_PASS as the host sees it: plain dicts and lists, so it prints and serialises as is.
py::dict pass_object(const PassReport& report) {
  py::list sources;
  for (const SourceReport& r : report.sources) sources.append(source_object(r));
  py::list without;
  for (const std::string& tvgid : report.without_guide) without.append(to_str(tvgid));
  py::list uncarried;
  for (const monitoring::NearMiss& miss : report.near_misses) {
    uncarried.append(near_miss_object(miss));
  }
  py::list unused_map;
  for (const std::string& tvgid : report.unused_map) unused_map.append(to_str(tvgid));
  py::list auto_mapped;
  for (const monitoring::AutoMapping& mapping : report.auto_mapped) {
    py::list from;
    for (const std::string& source : mapping.sources) from.append(to_str(source));
    auto_mapped.append(py::dict("tvgid"_a = to_str(mapping.tvgid),
                                "guide"_a = to_str(mapping.guide), "sources"_a = from));
  }
  py::dict pass(
      "pass"_a = report.number, "seconds"_a = report.seconds, "sources_ok"_a = report.sources_ok(),
      "channels_stored"_a = report.channels_stored(),
      "channels_failed"_a = report.channels_failed(), "programmes"_a = report.programmes(),
      "bytes"_a = report.bytes(), "sources"_a = sources, "ended_at"_a = report.ended_at,
      "channels_listed"_a = report.channels_listed,
      "channels_with_guide"_a = report.channels_with_guide,
      "channels_without_guide"_a = report.channels_without_guide, "without_guide"_a = without,
      "without_guide_not_named"_a = report.channels_without_guide - report.without_guide.size(),
      "uncarried_channels"_a = report.uncarried, "uncarried"_a = uncarried,
      "uncarried_not_named"_a = report.uncarried - report.near_misses.size(),
      "median_horizon_seconds"_a = optional_number(report.median_horizon),
      "shortest_horizon_seconds"_a = optional_number(shortest_seconds(report.shortest)),
      "shortest_horizon_channel"_a = shortest_channel(report.shortest),
      "channels_held"_a = report.channels_held(), "unused_map"_a = unused_map,
      "auto_mapped"_a = auto_mapped);
  if (report.channels_filled) pass["channels_filled"] = *report.channels_filled;
  return pass;
}

ChannelListBody fetch_channel_list(const py::module_& m) {
  PythonHost host(m);
  ChannelListBody fetched;
  as_python_errors([&] { host.run_released([&] { fetched = epg::fetch_channel_list(host); }); });
  return fetched;
}

py::object decoded(const ChannelListBody& fetched) {
  return py::module_::import("json").attr("loads")(py::bytes(fetched.body));
}

// The decoded channel list as the service reads it: its records, and whether it is a list of
// records (a JSON array of objects); a body whose records cannot be read says why.
SharedChannelList channel_list_value(const py::object& channels) {
  std::vector<guide::ChannelRecord> records;
  try {
    records = channel_records(channels);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return unreadable_channel_list(error_text(e));
  }
  bool of_records = py::isinstance<py::list>(channels);
  for (const py::handle record : channels) {
    if (!of_records) break;
    of_records = py::isinstance<py::dict>(record);
  }
  return channel_list_of(std::move(records), of_records);
}

// The service's host side, with the GIL held throughout: the loop calls it between native steps,
// and run_native releases the GIL around them. It converts Python objects, and nothing more.
class PythonService final : public ServiceHost {
  // Runs fn; any Python error ends the service.
  template <class F>
  decltype(auto) guarded(F&& fn) {
    try {
      return fn();
    } catch (py::error_already_set& e) {
      abort_with(std::move(e));
    }
  }

  // Runs fn; an Exception fails the attempt with its text, anything else (KeyboardInterrupt,
  // SystemExit) ends the service.
  template <class F>
  decltype(auto) failing_attempt(F&& fn) {
    try {
      return fn();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) abort_with(std::move(e));
      throw AttemptFailure(guarded([&] { return error_text(e); }));
    }
  }

  [[noreturn]] void abort_with(py::error_already_set error) {
    pending_.emplace(std::move(error));
    throw HostAbort{};
  }

 public:
  explicit PythonService(py::module_ m) : m_(std::move(m)), core_host_(m_) {}

  // Runs fn, which calls into the loop; a HostAbort from this host comes back as the Python
  // error that caused it.
  template <class F>
  decltype(auto) run(F&& fn) {
    try {
      return fn();
    } catch (const HostAbort&) {
      if (!pending_) pending_ = core_host_.take_pending();
      if (!pending_) throw;
      py::error_already_set error = std::move(*pending_);
      pending_.reset();
      throw error;
    }
  }

  ServiceConfig configure() override {
    return guarded([&] {
      ServiceConfig config;
      config.guide = binding::configure(m_);
      config.sources = static_cast<std::size_t>(py::len(m_.attr("SOURCES")));
      // The module's _TRANSFERS, when a test sets it (1: every download at its turn); not a
      // setting of the service.
      if (py::hasattr(m_, "_TRANSFERS")) {
        config.transfers = std::max<std::size_t>(1, m_.attr("_TRANSFERS").cast<std::size_t>());
      }
      config.state_dir = ledger_directory([](const char* name) { return std::getenv(name); });
      return config;
    });
  }

  // The host's clock and sleep, looked up at every call, so a host can replace both.
  double clock() override {
    return guarded([] { return host_clock(); });
  }
  double wall_clock() override {
    return guarded([] { return host_wall_clock(); });
  }
  void sleep(double seconds) override {
    guarded([seconds] { py::module_::import("time").attr("sleep")(seconds); });
  }
  std::vector<PassSource> pass_sources() override {
    return guarded([&] {
      // A snapshot, so that a host editing SOURCES during the pass cannot break the iteration.
      std::vector<PassSource> sources;
      for (const py::handle source : ordered_sources(m_)) {
        PassSource pass_source;
        pass_source.shown = shown_source(source);
        if (py::isinstance<py::str>(source)) {
          pass_source.url = source.cast<std::string>();
        } else {
          pass_source.refusal =
              source_refusal(py::str(py::type::of(source).attr("__name__")).cast<std::string>());
        }
        sources.push_back(std::move(pass_source));
      }
      return sources;
    });
  }

  // Fetched and decoded at every attempt; while the body stays the same, its records are those
  // already read.
  SharedChannelList channel_list() override {
    return failing_attempt([&] {
      ChannelListBody fetched = fetch_channel_list(m_);
      if (last_list_ && fetched.body == last_body_) return last_list_;
      const py::object channels = decoded(fetched);
      last_list_ = channel_list_value(channels);
      last_body_ = std::move(fetched.body);
      return last_list_;
    });
  }

  RequestHeaders request_headers() override {
    return failing_attempt([&] { return binding::request_headers(m_); });
  }

  Host& core_host() override { return core_host_; }

  std::unique_ptr<Store> store() override {
    return failing_attempt([&] { return store_for(m_.attr("GBROKER"), core_host_); });
  }

  void run_native(const std::function<void()>& work) override {
    try {
      core_host_.run_released(work);
    } catch (py::error_already_set& e) {  // Ctrl-C, or a failing print or logger
      abort_with(std::move(e));
    }
  }

  void report_pass(const PassReport& report) override {
    guarded([&] {
      last_pass_ = pass_object(report);
      m_.attr("LAST_PASS") = last_pass_;
    });
  }

  // A notification that systemd cannot take is dropped with one WARNING record, logged here on
  // the host's thread also when the watchdog's thread lost it (first, as it came first).
  void notify(std::string_view state) noexcept override {
    log_lost_notification(service_watchdog::lost_ping());
    log_lost_notification(notify_service_manager(state));
  }

  const py::object& last_pass() const { return last_pass_; }

 private:
  py::module_ m_;
  PythonHost core_host_;
  py::object last_pass_ = py::none();
  std::string last_body_;
  SharedChannelList last_list_;
  std::optional<py::error_already_set> pending_;
};

// Redis as the service's GBROKER reaches it: AUTH and PING.
std::string check_redis(const py::module_& m) {
  m.attr("GBROKER").attr("ping")();
  return "authenticated, PING answered";
}

// The channel list, fetched and decoded as a pass does (its body whatever the status), and its
// records read. A status other than 2xx is named beside the verdict, and so are the channel_map
// entries that name no listed channel.
std::string check_channel_service(
    const py::module_& m, const std::map<std::string, config::ChannelMapping>& channel_map) {
  const ChannelListBody fetched = fetch_channel_list(m);
  py::object channels;
  try {
    channels = decoded(fetched);
  } catch (py::error_already_set& e) {
    if (status_note(fetched.status).empty() || !e.matches(PyExc_Exception)) throw;
    throw py::value_error(error_text(e) + status_note(fetched.status));
  }
  if (!py::isinstance<py::list>(channels)) {
    throw py::type_error(not_an_array(
        py::str(py::type::of(channels).attr("__name__")).cast<std::string>(), fetched.status));
  }
  std::size_t with_tvgid = 0;
  std::vector<std::string> listed;
  for (const guide::ChannelRecord& record : channel_records(channels)) {
    if (record.tvgid.value && !record.tvgid.value->empty()) {
      ++with_tvgid;
      listed.push_back(*record.tvgid.value);
    }
  }
  return channel_list_verdict(py::len(channels), with_tvgid, fetched.status) +
         unused_map_note(channel_map, listed);
}

// A source asked what a pass asks it, refused where a pass refuses it before unpacking.
std::string check_source(const py::module_& m, const py::handle& source,
                         const RequestHeaders& headers) {
  const std::string url = source_url(source);
  PythonHost host(m);
  return as_python_errors(
      [&] { return host.run_released([&] { return epg::check_source(url, headers, host); }); });
}

}  // namespace

namespace {

// The loop's setup for this process: the work directory, and the watchdog when there is one.
ServiceSetup service_setup(const HostWatchdog& watchdog,
                           std::optional<WatchdogLoopEvidence>& evidence) {
  ServiceSetup setup;
  setup.work_dir = settings::kWorkDir;
  if (Watchdog* running = watchdog.get()) setup.watchdog = &evidence.emplace(*running);
  return setup;
}

}  // namespace

void run_service(const py::module_& m) {
  // Pings systemd's watchdog, when it has one, for as long as the passes get on; stops with main.
  const HostWatchdog watchdog;
  std::optional<WatchdogLoopEvidence> evidence;
  PythonService host(m);
  host.run([&] { Service(host, service_setup(watchdog, evidence)).run(); });
  std::abort();  // Service::run returns only by an exception
}

py::object run_once(const py::module_& m) {
  const HostWatchdog watchdog;
  std::optional<WatchdogLoopEvidence> evidence;
  PythonService host(m);
  host.run([&] { Service(host, service_setup(watchdog, evidence)).run_once(); });
  return host.last_pass();
}

bool check_service(const py::module_& m) {
  bool all_passed = true;
  const auto report = [&all_passed](bool ok, const std::string& what) {
    print_to_host_stdout(check_line(ok, what));
    all_passed = all_passed && ok;
  };
  // Runs the check of `named` (a URL, Redis's address), shown under kind + named. An Exception
  // fails it with its text, which comes alone when it names the part already ("Redis at ...
  // refused authentication"); anything else passes through.
  const auto check = [&report](const std::string& kind, const std::string& named, const auto& fn) {
    try {
      report(true, kind + named + ": " + as_python_errors(fn));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      const std::string text = error_text(e);
      report(false, text.find(named) != std::string::npos ? text : kind + named + ": " + text);
    }
  };

  const config::GuideSettings settings = load_conf_marking_errors(m);
  const py::list sources = ordered_sources(m);
  const auto [configured, configuration] = configuration_check(py::len(sources));
  report(configured, configuration);
  if (settings.metrics_file) {
    const auto [writable, metrics] = check_metrics_file(*settings.metrics_file);
    report(writable, metrics);
  }
  check("", redis_part(), [&] { return check_redis(m); });
  check("channel service ", channel_service_part(),
        [&] { return check_channel_service(m, settings.channel_map); });
  const RequestHeaders headers = request_headers(m);
  for (const py::handle source : sources) {
    check("source ", shown_source(source), [&] { return check_source(m, source, headers); });
  }
  return all_passed;
}

}  // namespace epg::binding
