// Helper threads that take no signals: a signal must reach the host's main thread, where it
// interrupts the host's sleep and its handler runs.
#pragma once

#include <functional>
#include <thread>

namespace epg {

// Starts body on a new thread with every signal blocked; the caller's mask is left as it was.
// Throws std::system_error when no thread can be started.
std::thread start_signal_free_thread(std::function<void()> body);

}  // namespace epg
