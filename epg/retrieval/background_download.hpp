// A guide download that runs ahead of its source's turn, on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "epg/core/errors.hpp"
#include "epg/core/host.hpp"
#include "epg/core/thread.hpp"
#include "epg/retrieval/guide_fetch.hpp"
#include "epg/retrieval/http.hpp"
#include "epg/retrieval/work_dir.hpp"

namespace epg::retrieval {

// download_guide of url into a staging directory of work_dir, started on construction.
//
// A thread with its own libcurl easy handle rather than one multi handle for all transfers: the
// download path (the conditional request, the atomic body file, the cache entry written after a
// complete body and its checksum copy) is blocking code that runs as is, and a slow disk or a
// large cache copy of one transfer never holds up the others. There are only ever a few.
//
// The thread never touches the host: its check_interrupt looks at the thread's stop request
// (libcurl calls it at least once a second, also while nothing arrives), and it makes no record.
class BackgroundDownload {
 public:
  // The deadline of limits is already native (steady_clock): the thread reads no host clock.
  // Throws std::system_error when the thread cannot be started.
  BackgroundDownload(std::string url, HeaderList headers, std::unique_ptr<WorkDir> work_dir,
                     HttpLimits limits);
  // Cancels the download and waits for its thread; the staging directory goes with it.
  ~BackgroundDownload();
  BackgroundDownload(const BackgroundDownload&) = delete;
  BackgroundDownload& operator=(const BackgroundDownload&) = delete;

  // Waits for the download to end and returns the body, or throws what the download threw.
  // While it waits, `progress` is called every tick in which body bytes arrived and `idle` in
  // every other: both may throw (HostAbort for Ctrl-C), which cancels the download.
  StagedGuide take(const std::function<void()>& progress, const std::function<void()>& idle);

  const WorkDir& work_dir() const noexcept { return *work_dir_; }

 private:
  class TransferHost final : public Host {
   public:
    explicit TransferHost(std::stop_token stop) : stop_(std::move(stop)) {}
    void print_line(std::string_view) override {}
    void log_info(std::string_view, std::size_t) override {}
    void log_warning(std::string_view) override {}
    void check_interrupt() override {
      if (stop_.stop_requested()) throw HostAbort{};
    }

   private:
    std::stop_token stop_;
  };

  void run(const std::stop_token& stop) noexcept;

  std::string url_;
  HeaderList headers_;
  std::unique_ptr<WorkDir> work_dir_;
  HttpLimits limits_;
  std::atomic<std::uint64_t> arrived_{0};

  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::optional<StagedGuide> result_;
  std::exception_ptr error_;

  Thread thread_;  // last: it starts once everything it uses exists
};

}  // namespace epg::retrieval
