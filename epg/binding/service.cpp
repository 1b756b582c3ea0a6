#include "epg/binding/service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "epg/binding/errors.hpp"
#include "epg/binding/python_host.hpp"
#include "epg/binding/store.hpp"
#include "epg/config/config_files.hpp"
#include "epg/core/pass_report.hpp"
#include "epg/core/pass_schedule.hpp"
#include "epg/core/service.hpp"
#include "epg/core/service_manager.hpp"
#include "epg/core/settings.hpp"
#include "epg/core/utf8.hpp"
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

// The host's clock, looked up at every call, so a host can replace it (and its sleep).
double host_clock() { return py::module_::import("time").attr("monotonic")().cast<double>(); }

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

void load_conf(const py::module_& m) {
  const config::BrokerConfig broker =
      as_python_errors([] { return config::read_broker_config(settings::kBrokerConfigPath); });
  m.attr("GBROKER") = make_store_client(broker.password);

  py::object sources = m.attr("SOURCES");
  std::vector<std::string>& order = configured_order();
  order.clear();
  as_python_errors([&] {
    config::read_guide_sources(settings::kGuideConfigPath, [&](const std::string& url) {
      sources.attr("add")(py::str(url));
      if (std::find(order.begin(), order.end(), url) == order.end()) order.push_back(url);
    });
  });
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

namespace {

// The native steady_clock instant that `deadline` on the host's clock stands for: the host's
// clock is read here, on the thread that holds the GIL, and never again for this download.
std::chrono::steady_clock::time_point native_deadline(double deadline) {
  const double left = std::max(0.0, deadline - host_clock());
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(left));
}

// Runs fn; a failure that another attempt may mend marks report so, and passes on.
template <class F>
decltype(auto) marking_mendable(LoadReport* report, F&& fn) {
  try {
    return fn();
  } catch (const DownloadError&) {
    if (report != nullptr) report->mendable = true;
    throw;
  } catch (const CommandError&) {
    if (report != nullptr) report->mendable = true;
    throw;
  } catch (const std::system_error&) {  // OsError: a full disk, a vanished file
    if (report != nullptr) report->mendable = true;
    throw;
  }
}

}  // namespace

void load_epg(const py::module_& m, const py::object& channels, const py::object& source,
              guide::PassKeys* pass_keys, LoadReport* report,
              std::optional<double> download_deadline,
              std::unique_ptr<retrieval::BackgroundDownload> prefetched) {
  const std::string url = source_url(source);
  const retrieval::HeaderList headers = request_headers(m);
  PythonHost host(m);
  // Checked once and held open: the download, the unpacking and the channel phase all work
  // through this one handle (the one the download ahead of its turn was given).
  std::optional<retrieval::WorkDir> own_work_dir;
  const retrieval::WorkDir* work_dir = prefetched ? &prefetched->work_dir() : nullptr;
  retrieval::HttpLimits limits;
  // The host's clock says how long is left; from here on it is counted natively.
  if (download_deadline && !prefetched) limits.deadline = native_deadline(*download_deadline);
  as_python_errors([&] {
    const std::uint64_t bytes = host.run_released([&] {
      return marking_mendable(report, [&] {
        if (!prefetched) {
          own_work_dir.emplace(settings::kWorkDir, host);
          work_dir = &*own_work_dir;
          return retrieval::fetch_guide(url, headers, *work_dir, host, limits);
        }
        // Progress evidence only while the body still arrives; Ctrl-C is looked at all along.
        retrieval::StagedGuide staged = prefetched->take(
            [&host] {
              service_watchdog::progress();
              host.check_interrupt();
            },
            [&host] {
              py::gil_scoped_acquire gil;
              if (PyErr_CheckSignals() != 0) {
                host.abort_with(py::error_already_set());
              }
            });
        return retrieval::unpack_downloaded(url, std::move(staged), *work_dir, host);
      });
    });
    if (report != nullptr) report->bytes = bytes;
  });

  std::vector<guide::ChannelRecord> records;
  try {
    records = channel_records(channels);
  } catch (py::error_already_set&) {  // the channel list is not a list of records
    if (report != nullptr) report->mendable = true;
    throw;
  }
  std::unique_ptr<Store> store = store_for(m.attr("GBROKER"), host);
  guide::ChannelPhaseOptions options;
  options.work_dir = work_dir->dir();
  options.expiry_seconds = settings::kGuideExpirySeconds;
  options.pass_keys = pass_keys;
  if (report != nullptr) options.counts = &report->counts;
  as_python_errors([&] {
    host.run_released([&] { guide::run_channel_phase(records, *store, host, options); });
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

void add_figures(SourceReport& report, LoadReport& load) {
  report.bytes = load.bytes;
  report.channels_stored = load.counts.stored;
  report.channels_empty = load.counts.empty;
  report.channels_failed = load.counts.failed;
  report.failed_channels = std::move(load.counts.failed_labels);
  report.programmes = load.counts.programmes;
}

// The service's host side, with the GIL held throughout: the core loop calls it between native
// steps, and load_epg releases the GIL around its own native work.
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

  // An Exception fails the attempt with its text; anything else (KeyboardInterrupt, SystemExit)
  // ends the service.
  [[noreturn]] void fail(py::error_already_set error, bool mendable) {
    if (!error.matches(PyExc_Exception)) abort_with(std::move(error));
    throw AttemptFailure(guarded([&] { return error_text(error); }), mendable);
  }

  [[noreturn]] void abort_with(py::error_already_set error) {
    pending_.emplace(std::move(error));
    throw HostAbort{};
  }

  // Ends background downloads (a unique_ptr or a map of them) with the GIL released where that
  // can be done: their threads never want it, other Python threads may.
  template <class Downloads>
  static void stop_released(Downloads& downloads) noexcept {
    try {
      const py::gil_scoped_release release;
      Downloads().swap(downloads);
    } catch (...) {
      Downloads().swap(downloads);
    }
  }

 public:
  explicit PythonService(py::module_ m) : m_(std::move(m)) {}

  // Runs fn, which calls into the core; a HostAbort from this host comes back as the Python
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
  void sleep(double seconds) override {
    guarded([seconds] { py::module_::import("time").attr("sleep")(seconds); });
  }
  void check_interrupt() override {
    if (PyErr_CheckSignals() != 0) abort_with(py::error_already_set());
  }

  void print_line(std::string_view line) override {
    guarded([line] { print_to_host_stdout(line); });
  }

  std::vector<std::string> begin_pass() override {
    return guarded([&] {
      // A snapshot, so that a host editing SOURCES during the pass cannot break the iteration.
      sources_ = ordered_sources(m_);
      pass_keys_ = guide::PassKeys();
      std::vector<std::string> shown;
      for (const py::handle source : sources_) shown.push_back(shown_source(source));
      return shown;
    });
  }

  void fetch_channel_list() override {
    try {
      PythonHost host(m_);
      const std::string body = as_python_errors([&] {
        return host.run_released([&] {
          return retrieval::http_get_body(settings::kChannelServiceUrl, {},
                                          channel_service_limits(), host);
        });
      });
      channels_ = py::module_::import("json").attr("loads")(py::bytes(body));
    } catch (py::error_already_set& e) {
      fail(std::move(e), /*mendable=*/true);
    }
  }

  void load_guide(std::size_t index, double download_deadline, SourceReport& report) override {
    LoadReport load;
    std::unique_ptr<retrieval::BackgroundDownload> prefetched;
    if (const auto found = prefetched_.find(index); found != prefetched_.end()) {
      prefetched = std::move(found->second);
      prefetched_.erase(found);
    }
    try {
      load_epg(m_, channels_, sources_[index], &pass_keys_, &load, download_deadline,
               std::move(prefetched));
    } catch (py::error_already_set& e) {
      add_figures(report, load);
      fail(std::move(e), load.mendable);
    }
    add_figures(report, load);
  }

  // The module's _TRANSFERS, when a test sets it (1: every download at its turn); not a setting
  // of the service.
  std::size_t transfers_at_once() override {
    return guarded([&] {
      if (!py::hasattr(m_, "_TRANSFERS")) return settings::kTransfersAtOnce;
      return std::max<std::size_t>(1, m_.attr("_TRANSFERS").cast<std::size_t>());
    });
  }

  // Declined (the download then happens at the source's turn, and fails there in its own words)
  // for a source that is not a URL, headers that cannot be read, a work directory refused or a
  // thread that cannot start.
  void prefetch(std::size_t index, double download_deadline) override {
    const py::handle source = sources_[index];
    if (!py::isinstance<py::str>(source)) return;
    try {
      retrieval::HttpLimits limits;
      limits.deadline = native_deadline(download_deadline);
      const retrieval::HeaderList headers = request_headers(m_);
      PythonHost host(m_);
      // Its warning records (a repaired mode) come out now, a step before the turn of the
      // source whose channel list was just fetched, where its own load_epg would log them.
      auto work_dir = host.run_released(
          [&host] { return std::make_unique<retrieval::WorkDir>(settings::kWorkDir, host); });
      prefetched_[index] = std::make_unique<retrieval::BackgroundDownload>(
          source.cast<std::string>(), headers, std::move(work_dir), limits);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) abort_with(std::move(e));
    } catch (const std::exception&) {
    }
  }

  void drop_prefetch(std::size_t index) noexcept override {
    const auto found = prefetched_.find(index);
    if (found == prefetched_.end()) return;
    std::unique_ptr<retrieval::BackgroundDownload> dropped = std::move(found->second);
    prefetched_.erase(found);
    stop_released(dropped);
  }

  void end_pass() noexcept override {
    std::map<std::size_t, std::unique_ptr<retrieval::BackgroundDownload>> ending;
    ending.swap(prefetched_);
    stop_released(ending);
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
  py::list sources_;
  py::object channels_ = py::none();
  guide::PassKeys pass_keys_;  // shared by the retries: they are part of the pass
  // The downloads started ahead of their source's turn, by index, until load_guide takes them.
  std::map<std::size_t, std::unique_ptr<retrieval::BackgroundDownload>> prefetched_;
  py::object last_pass_ = py::none();
  std::optional<py::error_already_set> pending_;
};

struct HeadersSeen {};

// Redis as the service's GBROKER reaches it: AUTH and PING.
std::string check_redis(const py::module_& m) {
  m.attr("GBROKER").attr("ping")();
  return "authenticated, PING answered";
}

// The channel list, fetched and decoded as a pass does, and its records read.
std::string check_channel_service(const py::module_& m) {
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

void run_service(const py::module_& m) {
  // Pings systemd's watchdog, when it has one, for as long as the passes get on; stops with main.
  const HostWatchdog watchdog;
  PythonService host(m);
  host.run([&host] { Service(host).run(); });
  std::abort();  // Service::run returns only by an exception
}

py::object run_once(const py::module_& m) {
  const HostWatchdog watchdog;
  PythonService host(m);
  host.run([&host] { Service(host).run_once(); });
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
