// Tells the service manager (systemd) what the service is doing: its notify protocol, one
// datagram of newline-separated assignments to the Unix socket named by NOTIFY_SOCKET.
#pragma once

#include <string_view>

namespace epg {

// Sends the newline-separated assignments in `state` ("READY=1", "STATUS=...", "WATCHDOG=1") to
// the socket named by NOTIFY_SOCKET, read at every call. Does nothing without NOTIFY_SOCKET.
// Never blocks and never throws: a socket whose queue is full, that is missing or that is not a
// datagram socket loses that message, and the service goes on. The first message lost in the
// process is reported through the warning sink, later ones are not. Returns whether it was sent.
bool notify_service_manager(std::string_view state) noexcept;

// Receives the one warning about a lost notification. Must not throw; it may be called from any
// thread that notifies.
using NotifyWarningSink = void (*)(std::string_view message) noexcept;

// Installs the sink (nullptr: the warning is dropped). The binding installs one that logs a
// WARNING record through the host's logger.
void set_notify_warning_sink(NotifyWarningSink sink) noexcept;

}  // namespace epg
