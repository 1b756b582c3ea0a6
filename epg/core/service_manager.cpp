#include "epg/core/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "epg/core/file_descriptor.hpp"

namespace epg {
namespace {

std::atomic<NotifyWarningSink> warning_sink{nullptr};
std::atomic<bool> warned{false};

void warn_once(std::string_view socket_name, std::string_view reason) noexcept {
  if (warned.exchange(true)) return;
  const NotifyWarningSink sink = warning_sink.load();
  if (sink == nullptr) return;
  try {
    sink("cannot notify the service manager through NOTIFY_SOCKET=" + std::string(socket_name) +
         ": " + std::string(reason) +
         " (the message is dropped; later ones that fail are dropped without a warning)");
  } catch (...) {
    // Building the message ran out of memory: the notification is lost either way.
  }
}

// The socket address NOTIFY_SOCKET names: an absolute path, or '@' and a name in the abstract
// namespace. Returns the address length, 0 for anything else.
socklen_t socket_address(std::string_view name, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return 0;
  if (name.size() >= sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  // A path counts its terminating NUL; an abstract name is exactly its bytes.
  const std::size_t length = name.size() + (name[0] == '/' ? 1 : 0);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
}

}  // namespace

void set_notify_warning_sink(NotifyWarningSink sink) noexcept { warning_sink.store(sink); }

bool notify_service_manager(std::string_view state) noexcept {
  const char* const variable = std::getenv("NOTIFY_SOCKET");
  if (variable == nullptr || *variable == '\0' || state.empty()) return false;
  const std::string_view name(variable);
  sockaddr_un address{};
  const socklen_t length = socket_address(name, address);
  if (length == 0) {
    warn_once(name, "not an absolute path or an abstract socket name");
    return false;
  }
  // A socket of our own for every message, never blocking: a manager that does not read (its
  // queue full) must not stop the service, nor hold up Ctrl-C.
  const FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    warn_once(name, std::strerror(errno));
    return false;
  }
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int err = errno;
    warn_once(name, err == EAGAIN ? "its queue is full" : std::strerror(err));
    return false;
  }
  return static_cast<std::size_t>(sent) == state.size();
}

}  // namespace epg
