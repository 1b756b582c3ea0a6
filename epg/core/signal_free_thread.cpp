#include "epg/core/signal_free_thread.hpp"

#include <pthread.h>

#include <csignal>
#include <utility>

namespace epg {

std::thread start_signal_free_thread(std::function<void()> body) {
  // A new thread inherits its creator's mask: block everything around its start.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
}

}  // namespace epg
