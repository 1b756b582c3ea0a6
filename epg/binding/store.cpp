/*
 * Exposes the native Redis client to Python and gives the guide pass a single Store interface over
 * whatever object the host uses as its broker. Creation goes through the registered Python class,
 * so a client made here and one made by a script pass the same checks. For each broker, a factory
 * picks one of two adapters: one forwards to a native batch, the other calls Python methods with
 * the GIL held. Both adapters own a reference to the broker but only borrow the host, which must
 * outlive them.
 */
#include "epg/binding/store.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include "epg/binding/errors.hpp"
#include "epg/core/errors.hpp"
#include "epg/core/settings.hpp"
#include "epg/store/store_client.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using epg::store::StoreClient;

namespace epg::binding {
namespace {

// Supplies the default values of the constructor's two timeout keywords, so these follow the
// defaults declared in StoreTimeouts.
const store::StoreTimeouts kDefaultTimeouts{};

// Keys and values may come as str (stored as UTF-8) or bytes.
std::string bytes_of(const py::handle& value, const char* what) {
  // The type is tested before the cast so that other types are refused with a message naming the
  // argument: an int passed as the key raises "name must be str or bytes, not int".
  if (py::isinstance<py::bytes>(value)) return value.cast<std::string>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  throw py::type_error(std::string(what) + " must be str or bytes, not " +
                       py::str(py::type::of(value).attr("__name__")).cast<std::string>());
}

class PythonObjectStore final : public Store {
 public:
  PythonObjectStore(py::object broker, PythonHost& host)
      : broker_(std::move(broker)), host_(host) {}
  // Taking the GIL and releasing a reference do not throw.
  ~PythonObjectStore() override {  // NOLINT(bugprone-exception-escape)
    // The store may be destroyed on a thread that does not hold the GIL. Clearing the reference
    // here leaves the member's own destructor, which runs after the GIL is given back, with
    // nothing to release.
    py::gil_scoped_acquire gil;
    broker_ = py::object();
  }

  void set(std::string_view key, std::string_view value, std::optional<long long> ex) override {
    py::gil_scoped_acquire gil;
    try {
      // Without an expiry, ex=None is still passed, so the broker's set must accept that keyword
      // in every call.
      py::object ex_arg = ex ? py::object(py::int_(*ex)) : py::object(py::none());
      broker_.attr("set")(to_str(key), to_str(value), "ex"_a = ex_arg);
    } catch (py::error_already_set& e) {
      host_.fail_with(std::move(e));
    }
  }

  // GBROKER.expire(name, time) per key, as redis-py's client takes it: a true answer renews the
  // key, an Exception fails that key only.
  KeysRenewed expire_each(const std::vector<std::string>& keys, long long seconds) override {
    KeysRenewed result;
    // Flags share the index of their key and start as false, so a key whose call fails is reported
    // as not renewed.
    result.renewed.assign(keys.size(), false);
    py::gil_scoped_acquire gil;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      try {
        const py::object answer = broker_.attr("expire")(to_str(keys[i]), seconds);
        // Truth testing can itself run Python code and raise, which gives -1. That becomes an
        // exception here, so it is handled like a failure of expire itself. An answer of 1 or True
        // sets the flag, 0, False or None leaves it false.
        const int renewed = PyObject_IsTrue(answer.ptr());
        if (renewed < 0) throw py::error_already_set();
        result.renewed[i] = renewed == 1;
      } catch (py::error_already_set& e) {
        // fail_with leaves by throwing. An Error is caught here and the loop goes on to the next
        // key; anything else, such as an interrupt, escapes and ends the whole call.
        try {
          host_.fail_with(std::move(e));
        } catch (const Error&) {
          // Only the first failure is kept. With three keys where the first and third fail, the
          // result holds the first one's exception and the flags false, true, false, provided the
          // second was renewed.
          if (!result.failure) result.failure = std::current_exception();
        }
      }
    }
    return result;
  }

 private:
  py::object broker_;
  PythonHost& host_;
};

// Forwards to the native client that a Python object owns, keeping that object alive. The writes
// of one channel phase form one batch: Ctrl-C interrupts their waits, one reply timeout is
// waited out once, not once per channel, and the channels' writes are pipelined.
class NativeStore final : public Store {
 public:
  NativeStore(py::object owner, PythonHost& host)
      : owner_(std::move(owner)), batch_(owner_.cast<StoreClient&>(), host) {}
  // Taking the GIL and releasing a reference do not throw.
  ~NativeStore() override {   // NOLINT(bugprone-exception-escape)
    batch_.discard_unread();  // while owner_ still keeps the client alive
    py::gil_scoped_acquire gil;
    owner_ = py::object();
  }
  void set(std::string_view key, std::string_view value, std::optional<long long> ex) override {
    batch_.set(key, value, ex);
  }
  KeysStored set_each(const std::vector<std::string>& keys, std::string_view value,
                      std::optional<long long> ex) override {
    return batch_.set_each(keys, value, ex);
  }
  void send_each(const std::vector<std::string>& keys, std::string_view value,
                 std::optional<long long> ex) override {
    batch_.send_each(keys, value, ex);
  }
  std::optional<KeysStored> next_stored(bool wait) override { return batch_.next_stored(wait); }
  void discard_unread() noexcept override { batch_.discard_unread(); }
  KeysRenewed expire_each(const std::vector<std::string>& keys, long long seconds) override {
    return batch_.expire_each(keys, seconds);
  }

 private:
  // Must stay declared before batch_: members are initialised in this order, and batch_ is built
  // on the client found inside owner_.
  py::object owner_;
  StoreClient::Batch batch_;
};

// Seconds as given from Python, as the client's milliseconds.
std::chrono::milliseconds timeout_ms(double seconds, const char* name) {
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // along with zero and negatives. The upper bound is one day and also stops infinity before the
  // conversion to an integer; 2.5 gives 2500 ms.
  if (!(seconds > 0) || seconds > 86400) {
    throw py::value_error(std::string(name) + " must be more than 0 and at most 86400 seconds");
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

// Must run before make_store_client and store_for, which both look up the Python type registered
// here.
void init_store(py::module_& m) {
  py::class_<StoreClient>(m, "StoreClient",
                          "Redis client: connects on the first command, authenticates with the "
                          "password, and reconnects after a failed command. A command that finds "
                          "its connection closed by the server is sent once more on a fresh one. "
                          "connect_timeout and reply_timeout are in seconds; Ctrl-C interrupts "
                          "every wait.")
      .def(py::init([](const std::string& host, int port, std::optional<std::string> password,
                       double connect_timeout, double reply_timeout) {
             store::StoreTimeouts timeouts;
             // Both timeouts are checked before the client exists, so a bad value raises
             // ValueError and creates nothing.
             timeouts.connect = timeout_ms(connect_timeout, "connect_timeout");
             timeouts.reply = timeout_ms(reply_timeout, "reply_timeout");
             return std::make_unique<StoreClient>(host, port, std::move(password), timeouts);
           }),
           "host"_a = settings::kStoreHost, "port"_a = settings::kStorePort,
           "password"_a = py::none(),
           "connect_timeout"_a = static_cast<double>(kDefaultTimeouts.connect.count()) / 1000.0,
           "reply_timeout"_a = static_cast<double>(kDefaultTimeouts.reply.count()) / 1000.0)
      .def(
          "set",
          [](StoreClient& client, const py::object& name, const py::object& value,
             std::optional<long long> ex) {
            // Both arguments become C++ strings before run_released, so the callback it runs
            // touches no Python object.
            const std::string key = bytes_of(name, "name");
            const std::string text = bytes_of(value, "value");
            PythonHost host(py::module_::import("epg"));
            as_python_errors([&] { host.run_released([&] { client.set(key, text, ex, host); }); });
            return true;
          },
          "name"_a, "value"_a, "ex"_a = py::none(),
          "SET name value, with EX ex when ex is given. Returns True.")
      .def(
          "get",
          [](StoreClient& client, const py::object& name) -> py::object {
            const std::string key = bytes_of(name, "name");
            PythonHost host(py::module_::import("epg"));
            const std::optional<std::string> reply = as_python_errors(
                [&] { return host.run_released([&] { return client.get(key, host); }); });
            // Only a missing key gives None; a key that holds an empty value gives an empty str.
            if (!reply) return py::none();
            return py::str(*reply);  // replies are text (UTF-8)
          },
          "name"_a, "GET name: the value as str, or None when the key does not exist.")
      .def(
          "ping",
          [](StoreClient& client) {
            PythonHost host(py::module_::import("epg"));
            as_python_errors([&] { host.run_released([&] { client.ping(host); }); });
            return true;
          },
          "PING the server (connecting and authenticating first). Returns True.")
      .def("__repr__", [](const StoreClient& client) {
        // Never the password.
        return "StoreClient(host=" + py::repr(py::str(client.host())).cast<std::string>() +
               ", port=" + std::to_string(client.port()) + ")";
      });
}

py::object make_store_client(const std::optional<std::string>& password) {
  // Calling the Python class yields an object of exactly this type, which store_for then
  // recognises as native. The timeouts are left to the constructor's defaults.
  py::object cls = py::type::of<StoreClient>();
  return cls(settings::kStoreHost, settings::kStorePort,
             password ? py::object(py::str(*password)) : py::object(py::none()));
}

// Call with the GIL held, since it inspects and takes over a Python object.
std::unique_ptr<Store> store_for(py::object broker, PythonHost& host) {
  // Compares the exact type rather than using isinstance: a Python subclass may override set or
  // expire, and the native path would bypass those overrides.
  if (Py_TYPE(broker.ptr()) == reinterpret_cast<PyTypeObject*>(py::type::of<StoreClient>().ptr())) {
    return std::make_unique<NativeStore>(std::move(broker), host);
  }
  return std::make_unique<PythonObjectStore>(std::move(broker), host);
}

}  // namespace epg::binding
