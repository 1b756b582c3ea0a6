// Tells the service manager (systemd) what the service is doing, through libsystemd's sd_notify.
#pragma once

#include <string_view>

namespace epg {

// Sends the newline-separated assignments in `state` ("READY=1", "STATUS=...", "WATCHDOG=1") to
// the socket named by NOTIFY_SOCKET, read at every call. Does nothing without NOTIFY_SOCKET.
// Never throws: a lost notification must not stop the service; returns whether it was sent.
bool notify_service_manager(std::string_view state) noexcept;

}  // namespace epg
