#include "epg/core/thread.hpp"

#include <pthread.h>

#include <csignal>
#include <utility>

namespace epg {

Thread::Thread(Body body) {
  // A new thread inherits its creator's mask: block everything around its start.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    thread_ = std::jthread(std::move(body));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    stop();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::join() noexcept {
  // std::jthread::join throws only for a thread that is not joinable, or when the body joins
  // itself, which no owner does.
  if (thread_.joinable()) thread_.join();
}

}  // namespace epg
