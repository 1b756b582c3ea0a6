#include "epg/binding/service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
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
#include "epg/retrieval/http.hpp"
#include "epg/retrieval/source_url.hpp"
#include "epg/service/attempt.hpp"
#include "epg/service/pass_report.hpp"
#include "epg/service/service.hpp"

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

// The URL of a source; anything but a str is refused, by a pass and by --check alike.
std::string source_url(const py::handle& source) {
  if (!py::isinstance<py::str>(source)) {
    // Raised as the Python error itself, as every failure that leaves load_epg is.
    raise_as_python(std::make_exception_ptr(
        py::type_error("source must be a URL string, not " +
                       py::str(py::type::of(source).attr("__name__")).cast<std::string>())));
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

// The sources of epg.yml in the file's order (the first occurrence of each, excluded ones
// dropped), as the last load_conf read them. SOURCES is a set, whose order changes from one start
// to the next with string hashing; passes and --check follow this order instead.
std::vector<std::string>& configured_order() {
  static std::vector<std::string> order;
  return order;
}

namespace {

// The metrics file of epg.yml, as the last load_conf read it.
std::optional<std::string>& configured_metrics_file() {
  static std::optional<std::string> file;
  return file;
}

// Whether the last load_conf read `guide_fixes: fix`.
bool& configured_mending() {
  static bool mend = false;
  return mend;
}

}  // namespace

void load_conf(const py::module_& m) {
  const config::BrokerConfig broker =
      as_python_errors([] { return config::read_broker_config(settings::kBrokerConfigPath); });
  m.attr("GBROKER") = make_store_client(broker.password);

  py::object sources = m.attr("SOURCES");
  std::vector<std::string>& order = configured_order();
  order.clear();
  configured_metrics_file().reset();
  configured_mending() = false;
  const config::GuideSettings guide_settings = as_python_errors([&] {
    return config::read_guide_sources(settings::kGuideConfigPath, [&](const std::string& url) {
      sources.attr("add")(py::str(url));
      if (std::find(order.begin(), order.end(), url) == order.end()) order.push_back(url);
    });
  });
  configured_metrics_file() = guide_settings.metrics_file;
  configured_mending() = guide_settings.guide_fixes == config::GuideFixes::kFix;
  log_info_record(m, "sources: " + printed_sources(sources));
}

py::list ordered_sources(const py::module_& m) {
  const py::object sources = m.attr("SOURCES");
  py::list visit;
  py::set taken;
  for (const std::string& url : configured_order()) {
    const py::str item(url);
    if (sources.contains(item) && !taken.contains(item)) {
      visit.append(item);
      taken.add(item);
    }
  }
  for (const py::handle item : sources) {
    if (!py::isinstance<py::str>(item) || !taken.contains(item)) visit.append(item);
  }
  return visit;
}

void load_epg(const py::module_& m, const py::object& channels, const py::object& source) {
  AttemptPlan plan;
  plan.url = source_url(source);
  plan.headers = request_headers(m);
  plan.work_dir = settings::kWorkDir;
  plan.mend_programmes = configured_mending();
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

// main's first steps: INFO logging, the start-up record, the configuration.
void configure(const py::module_& m) {
  m.attr("logger").attr("setLevel")(py::module_::import("logging").attr("INFO"));
  log_info_record(m, "EPG for Tavora started");
  load_conf_marking_errors(m);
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

py::dict source_object(const SourceReport& r, std::int64_t now) {
  py::list failed;
  for (const std::string& label : r.failed_channels) failed.append(to_str(label));
  std::optional<std::int64_t> horizon;
  if (r.coverage.latest_end) horizon = *r.coverage.latest_end - now;
  return py::dict(
      "source"_a = to_str(r.source),
      "outcome"_a = r.error ? py::object(to_str(*r.error)) : py::object(py::str("ok")),
      "attempts"_a = r.attempts, "bytes"_a = r.bytes, "channels_stored"_a = r.channels_stored,
      "channels_empty"_a = r.channels_empty, "channels_failed"_a = r.channels_failed,
      "failed_channels"_a = failed, "programmes"_a = r.programmes, "seconds"_a = r.seconds,
      "latest_end"_a = optional_number(r.coverage.latest_end),
      "horizon_seconds"_a = optional_number(horizon),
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
  const std::int64_t now = whole_seconds(report.ended_at);
  py::list sources;
  for (const SourceReport& r : report.sources) sources.append(source_object(r, now));
  py::list without;
  for (const std::string& tvgid : report.without_guide) without.append(to_str(tvgid));
  py::list uncarried;
  for (const monitoring::NearMiss& miss : report.near_misses) {
    uncarried.append(near_miss_object(miss));
  }
  return py::dict(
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
      "channels_held"_a = report.channels_held());
}

// The channel list's body and status, as a pass and --check fetch it: the body is used whatever
// the status.
struct ChannelListBody {
  long status = 0;
  std::string body;
};

ChannelListBody fetch_channel_list(const py::module_& m) {
  PythonHost host(m);
  ChannelListBody fetched;
  as_python_errors([&] {
    host.run_released([&] {
      fetched.status = retrieval::http_get(
                           settings::kChannelServiceUrl, {}, channel_service_limits(),
                           retrieval::AcceptStatus::kAny,
                           [&fetched](std::string_view bytes) { fetched.body += bytes; }, host)
                           .status;
    });
  });
  return fetched;
}

py::object decoded(const ChannelListBody& fetched) {
  return py::module_::import("json").attr("loads")(py::bytes(fetched.body));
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
      if (!pending_) throw;
      py::error_already_set error = std::move(*pending_);
      pending_.reset();
      throw error;
    }
  }

  std::size_t configure() override {
    return guarded([&] {
      binding::configure(m_);
      return static_cast<std::size_t>(py::len(m_.attr("SOURCES")));
    });
  }

  // The host's clock and sleep, looked up at every call, so a host can replace both.
  double clock() override {
    return guarded([] { return host_clock(); });
  }
  double wall_clock() override {
    return guarded([] { return host_wall_clock(); });
  }
  std::optional<std::string> metrics_file() override { return configured_metrics_file(); }
  bool mend_programmes() override { return configured_mending(); }
  void sleep(double seconds) override {
    guarded([seconds] { py::module_::import("time").attr("sleep")(seconds); });
  }
  void check_interrupt() override {
    if (PyErr_CheckSignals() != 0) abort_with(py::error_already_set());
  }

  void print_line(std::string_view line) override {
    guarded([line] { print_to_host_stdout(line); });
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
          pass_source.refusal = "source must be a URL string, not " +
                                py::str(py::type::of(source).attr("__name__")).cast<std::string>();
        }
        sources.push_back(std::move(pass_source));
      }
      return sources;
    });
  }

  // The decoded list is kept; its records are read where the channel phase begins, as
  // load_epg reads them.
  void channel_list() override {
    failing_attempt([&] { channels_ = decoded(fetch_channel_list(m_)); });
  }
  std::vector<guide::ChannelRecord> channel_records() override {
    return failing_attempt([&] { return binding::channel_records(channels_); });
  }

  retrieval::HeaderList request_headers() override {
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

  // The module's _TRANSFERS, when a test sets it (1: every download at its turn); not a setting
  // of the service.
  std::size_t transfers_at_once() override {
    return guarded([&] {
      if (!py::hasattr(m_, "_TRANSFERS")) return settings::kTransfersAtOnce;
      return std::max<std::size_t>(1, m_.attr("_TRANSFERS").cast<std::size_t>());
    });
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
  py::object channels_ = py::none();
  std::optional<py::error_already_set> pending_;
};

struct HeadersSeen {};

// Redis as the service's GBROKER reaches it: AUTH and PING.
std::string check_redis(const py::module_& m) {
  m.attr("GBROKER").attr("ping")();
  return "authenticated, PING answered";
}

// The channel list, fetched and decoded as a pass does (its body whatever the status), and its
// records read. A status other than 2xx is named beside the verdict.
std::string check_channel_service(const py::module_& m) {
  const ChannelListBody fetched = fetch_channel_list(m);
  const std::string answered =
      fetched.status >= 200 && fetched.status < 300
          ? std::string()
          : " (answered with HTTP status " + std::to_string(fetched.status) + ")";
  py::object channels;
  try {
    channels = decoded(fetched);
  } catch (py::error_already_set& e) {
    if (answered.empty() || !e.matches(PyExc_Exception)) throw;
    throw py::value_error(error_text(e) + answered);
  }
  if (!py::isinstance<py::list>(channels)) {
    throw py::type_error("the channel list is not a JSON array but " +
                         py::str(py::type::of(channels).attr("__name__")).cast<std::string>() +
                         answered);
  }
  std::size_t with_tvgid = 0;
  for (const guide::ChannelRecord& record : channel_records(channels)) {
    if (record.tvgid.value && !record.tvgid.value->empty()) ++with_tvgid;
  }
  return std::to_string(py::len(channels)) + " channels, " + std::to_string(with_tvgid) +
         " with a tvgid" + answered;
}

// A source asked what a pass asks it, refused where a pass refuses it before unpacking: not a
// string, a status other than 2xx, a 2xx without a body.
std::string check_source(const py::module_& m, const py::handle& source,
                         const retrieval::HeaderList& headers) {
  const std::string url = source_url(source);
  PythonHost host(m);
  // A GET abandoned at the first body byte: the same request a pass makes, without the
  // transfer (some servers refuse HEAD).
  as_python_errors([&] {
    const bool body_seen = host.run_released([&] {
      try {
        retrieval::http_get(
            url, headers, {}, retrieval::AcceptStatus::kSuccess,
            [](std::string_view bytes) {
              if (!bytes.empty()) throw HeadersSeen{};
            },
            host);
        return false;
      } catch (const HeadersSeen&) {
        return true;
      }
    });
    // The text of the pass's own refusal.
    if (!body_seen) throw DownloadError("empty guide from " + retrieval::redact_url(url));
  });
  return "answered with a 2xx status, headers only";
}

}  // namespace

namespace {

// The loop's setup for this process: the work directory, and the watchdog when there is one.
ServiceSetup service_setup(const HostWatchdog& watchdog,
                           std::optional<WatchdogLoopEvidence>& evidence) {
  ServiceSetup setup;
  setup.work_dir = settings::kWorkDir;
  setup.ledger_dir = ledger_directory([](const char* name) { return std::getenv(name); });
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
    print_to_host_stdout(std::string(ok ? "ok    " : "FAIL  ") + what);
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

  load_conf_marking_errors(m);
  const py::list sources = ordered_sources(m);
  const std::string files = std::string("configuration: ") + settings::kBrokerConfigPath + " and " +
                            settings::kGuideConfigPath;
  if (sources.empty()) {
    // Valid, and the service runs with it, but a pass would fetch and store nothing.
    report(false, files + ", no sources: a pass would store no guide");
  } else {
    report(true, files + ", " + std::to_string(sources.size()) +
                     (sources.size() == 1 ? " source" : " sources"));
  }
  check(
      "",
      std::string("Redis at ") + settings::kStoreHost + ":" + std::to_string(settings::kStorePort),
      [&] { return check_redis(m); });
  check("channel service ", settings::kChannelServiceUrl, [&] { return check_channel_service(m); });
  const retrieval::HeaderList headers = request_headers(m);
  for (const py::handle source : sources) {
    check("source ", shown_source(source), [&] { return check_source(m, source, headers); });
  }
  return all_passed;
}

}  // namespace epg::binding
