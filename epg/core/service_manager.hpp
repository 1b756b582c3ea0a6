// Tells the service manager (systemd) what the service is doing: its notify protocol, one
// datagram of newline-separated assignments to the Unix socket named by NOTIFY_SOCKET.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace epg {

// Sends the newline-separated assignments in `state` ("READY=1", "STATUS=...", "WATCHDOG=1") to
// the socket named by NOTIFY_SOCKET, read at every call. Returns 0 when it was sent or there is
// nothing to send it to (no NOTIFY_SOCKET, or an empty state), and a negative errno when the
// message is lost: -EINVAL for a NOTIFY_SOCKET that names no socket address, -EAGAIN for a
// manager whose queue is full, the socket call's own error otherwise. Never blocks, never throws
// and reports nothing itself, so any thread may call it; the caller reports what it returns.
int notify_service_manager(std::string_view state) noexcept;

// The one warning of the process about a lost notification: its text for the first negative
// result given, nothing for every call after that one and for results that are not negative.
// Safe from any thread; the service calls it from the host's main thread only.
//   "cannot notify the service manager through NOTIFY_SOCKET=<name>: <reason> (the message is
//   dropped; later ones that fail are dropped without a warning)"
std::optional<std::string> first_lost_notification(int result);

}  // namespace epg
