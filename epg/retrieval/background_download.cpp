/*
 * Runs one guide download on its own thread and hands the outcome to a waiting caller. run()
 * stores a staged guide or an exception under the mutex, then sets done_; take() polls that flag
 * and watches the atomic byte counter meanwhile. A successful take() empties result_, so it serves
 * one call.
 */
#include "epg/retrieval/background_download.hpp"

#include <chrono>
#include <utility>

namespace epg::retrieval {

namespace {
// How often a waiting caller hears of the transfer: often enough for a prompt Ctrl-C.
constexpr std::chrono::milliseconds kTick{100};
}  // namespace

BackgroundDownload::BackgroundDownload(std::string url, HeaderList headers,
                                       std::unique_ptr<WorkDir> work_dir, HttpLimits limits)
    : url_(std::move(url)),
      headers_(std::move(headers)),
      work_dir_(std::move(work_dir)),
      limits_(limits),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

BackgroundDownload::~BackgroundDownload() { thread_.stop(); }

void BackgroundDownload::run(const std::stop_token& stop) noexcept {
  std::optional<StagedGuide> result;
  std::exception_ptr error;
  try {
    HttpLimits limits = limits_;
    limits.arrived = &arrived_;
    TransferHost host(stop);
    result.emplace(download_guide(url_, headers_, *work_dir_, host, limits));
  } catch (...) {
    // Nothing may escape a noexcept thread body; a cancellation's HostAbort is kept here too.
    error = std::current_exception();
  }
  const std::lock_guard lock(mutex_);
  result_ = std::move(result);
  error_ = error;
  done_ = true;
  ended_.notify_all();
}

StagedGuide BackgroundDownload::take(const std::function<void()>& progress,
                                     const std::function<void()>& idle) {
  std::uint64_t seen = 0;
  try {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // The predicate catches a download that ended before this wait: no notification is missed
        // and neither callback runs.
        if (ended_.wait_for(lock, kTick, [this] { return done_; })) break;
      }
      // Relaxed suffices: the count only shows movement and publishes no other data.
      const std::uint64_t now = arrived_.load(std::memory_order_relaxed);
      if (now != seen) {
        seen = now;
        progress();
      } else {
        idle();
      }
    }
  } catch (...) {
    thread_.stop();
    throw;
  }
  thread_.join();
  // After the join no writer remains, so the outcome is read without the lock.
  if (error_) std::rethrow_exception(error_);
  StagedGuide staged = std::move(*result_);
  result_.reset();
  return staged;
}

}  // namespace epg::retrieval
