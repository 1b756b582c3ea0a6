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
#include <system_error>

#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"

namespace epg {
namespace {

std::atomic<bool> warned{false};

// Why a message was lost, in the words of the warning.
std::string lost_reason(int err) {
  if (err == EINVAL) return "not an absolute path or an abstract socket name";
  if (err == EAGAIN) return "its queue is full";
  return std::generic_category().message(err);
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

int notify_service_manager(std::string_view state) noexcept {
  const char* const variable = std::getenv("NOTIFY_SOCKET");
  if (variable == nullptr || *variable == '\0' || state.empty()) return 0;
  sockaddr_un address{};
  const socklen_t length = socket_address(variable, address);
  if (length == 0) return -EINVAL;
  // A socket of our own for every message, never blocking: a manager that does not read (its
  // queue full) must not stop the service, nor hold up Ctrl-C.
  const FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return -errno;
  const ssize_t sent = retry_on_eintr([&] {
    return ::sendto(fd.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), length);
  });
  if (sent < 0) return -errno;
  // A datagram goes whole or not at all.
  return static_cast<std::size_t>(sent) == state.size() ? 0 : -EMSGSIZE;
}

std::optional<std::string> first_lost_notification(int result) {
  if (result >= 0 || warned.exchange(true)) return std::nullopt;
  const char* const variable = std::getenv("NOTIFY_SOCKET");
  return "cannot notify the service manager through NOTIFY_SOCKET=" +
         std::string(variable == nullptr ? "" : variable) + ": " + lost_reason(-result) +
         " (the message is dropped; later ones that fail are dropped without a warning)";
}

}  // namespace epg
