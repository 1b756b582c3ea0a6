// Writes programme records into their channels' JSON arrays on a thread of its own, so that the
// thread that parses a guide only copies each record's texts and goes on parsing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "epg/core/thread.hpp"
#include "epg/guide/json_writer.hpp"

namespace epg::guide {

class RecordFormatter {
 public:
  struct Limits {
    // A batch is handed over once its texts reach this size: large enough that handing over is
    // rare, small enough that the batches stay in the caches.
    std::size_t batch_bytes = std::size_t{128} << 10;
    // Batches handed over and not yet written; the parse waits beyond this, so that memory
    // stays flat when writing falls behind.
    std::size_t batches_queued = 8;
  };

  // How a record becomes the next element of its array (append_programme_json; a test's own
  // writer can hold the thread up).
  using Append = void (*)(std::string& out, const ProgrammeRecord& record);

  RecordFormatter() : RecordFormatter(Limits{}) {}
  explicit RecordFormatter(Limits limits, Append append = &append_programme_json);
  // Stops the thread: the batch being written is finished, and every batch still queued is
  // dropped (the parse was abandoned: Ctrl-C, or a failure).
  ~RecordFormatter();
  RecordFormatter(const RecordFormatter&) = delete;
  RecordFormatter& operator=(const RecordFormatter&) = delete;

  // Queues record (its texts are copied) to be appended to out as the next element of a JSON
  // array: ", " first unless out is still "[". Until finish() returns, out belongs to the
  // formatter. With ends, the size of out once the record is written is appended to it, which
  // then belongs to the formatter as out does. Rethrows what writing an earlier record threw.
  void add(std::string& out, const ProgrammeRecord& record,
           std::vector<std::size_t>* ends = nullptr);

  // Writes everything queued and ends the thread; rethrows what writing threw. A file of less
  // than one batch is written here, without a thread.
  void finish();

 private:
  // Field order of ProgrammeRecord.
  enum Field { kTitle, kSubtitle, kStart, kStop, kDesc, kCategory, kRating, kFields };
  struct Entry {
    std::string* out;
    std::vector<std::size_t>* ends;
    std::size_t begin[kFields];
    std::size_t size[kFields];
    unsigned present;  // bit per field; an absent one is written as null
  };
  struct Batch {
    std::vector<Entry> entries;
    std::string text;
  };

  void write(const Batch& batch) const;
  void hand_over();
  void run(const std::stop_token& stop) noexcept;

  const Limits limits_;
  const Append append_;
  std::unique_ptr<Batch> current_;

  std::mutex mutex_;
  std::condition_variable_any queued_;  // a batch, the end, or the stop request, for the thread
  std::condition_variable recycled_;    // room in the queue, or the thread's failure
  std::deque<std::unique_ptr<Batch>> queue_;
  std::vector<std::unique_ptr<Batch>> spare_;
  // Handed over and not yet written: the queue and the batch being written. At most
  // limits_.batches_queued, whenever the thread takes a batch off the queue.
  std::size_t unwritten_ = 0;
  bool no_more_ = false;  // finish(): the thread ends once the queue is done
  std::exception_ptr error_;
  bool inline_ = false;  // no thread could be started: every batch is written on hand-over
  // Started at the first hand-over; its stop request (the destructor) drops what is queued.
  Thread thread_;
};

}  // namespace epg::guide
