/*
 * Copies programme records into batches on the calling thread and turns them into JSON on a second
 * one. add() fills current_, hand_over() moves it to queue_, run() writes it and returns the
 * emptied batch through spare_. mutex_ guards queue_, spare_, unwritten_, no_more_ and error_,
 * while current_ and inline_ belong to the caller's side. A single FIFO queue with one writer
 * keeps each array in the order of the add() calls.
 */
#include "epg/guide/record_formatter.hpp"

#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace epg::guide {

RecordFormatter::RecordFormatter(Limits limits, Append append) : limits_(limits), append_(append) {}

// The stop request wakes the thread's wait on queued_ by itself.
RecordFormatter::~RecordFormatter() { thread_.stop(); }

void RecordFormatter::add(std::string& out, const ProgrammeRecord& record,
                          std::vector<std::size_t>* ends) {
  // The lock is taken only when a batch begins, so an earlier write failure surfaces here or in
  // hand_over(), not at every call.
  if (!current_) {
    const std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    if (spare_.empty()) {
      current_ = std::make_unique<Batch>();
    } else {
      current_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  Batch& batch = *current_;
  Entry& entry = batch.entries.emplace_back();
  entry.out = &out;
  entry.ends = ends;
  entry.present = 0;
  const std::optional<std::string_view> fields[kFields] = {
      record.title, record.subtitle, record.start, record.stop,
      record.desc,  record.category, record.rating};
  for (int field = 0; field < kFields; ++field) {
    // Offsets, not views: text may reallocate as it grows, which would leave views into it
    // dangling.
    entry.begin[field] = batch.text.size();
    entry.size[field] = 0;
    if (!fields[field]) continue;
    entry.present |= 1U << field;
    entry.size[field] = fields[field]->size();
    batch.text.append(*fields[field]);
  }
  if (batch.text.size() >= limits_.batch_bytes) hand_over();
}

void RecordFormatter::finish() {
  // With no thread running, no earlier batch can still be queued, so writing here keeps the order.
  if (current_ && !thread_.joinable()) {
    // All of it fits one batch (or no thread can be had): no thread is worth starting.
    write(*current_);
    current_.reset();
    return;
  }
  if (current_) hand_over();
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex, so that run() cannot miss it between testing its condition and going to
    // sleep.
    no_more_ = true;
  }
  queued_.notify_one();
  thread_.join();
  // Read without the lock, as the thread that sets it has been joined.
  if (error_) std::rethrow_exception(error_);
}

void RecordFormatter::write(const Batch& batch) const {
  const auto view = [&batch](const Entry& entry, int field) -> std::optional<std::string_view> {
    if ((entry.present & (1U << field)) == 0) return std::nullopt;
    return std::string_view(batch.text).substr(entry.begin[field], entry.size[field]);
  };
  for (const Entry& entry : batch.entries) {
    ProgrammeRecord record;
    record.title = view(entry, kTitle);
    record.subtitle = view(entry, kSubtitle);
    record.start = view(entry, kStart).value_or(std::string_view());
    record.stop = view(entry, kStop).value_or(std::string_view());
    record.desc = view(entry, kDesc);
    record.category = view(entry, kCategory);
    record.rating = view(entry, kRating);
    std::string& out = *entry.out;
    // A size of 1 is the lone "[". If the first record brings out to 41 characters, ends gets 41
    // and the next record starts at 43, after the separator.
    if (out.size() > 1) out.append(", ");
    append_(out, record);
    if (entry.ends != nullptr) entry.ends->push_back(out.size());
  }
}

void RecordFormatter::hand_over() {
  std::unique_ptr<Batch> batch = std::move(current_);
  if (!inline_ && !thread_.joinable()) {
    try {
      thread_ = Thread([this](const std::stop_token& stop) { run(stop); });
    } catch (const std::system_error&) {
      inline_ = true;  // out of threads: the parse writes its records itself
    }
  }
  if (inline_) {
    write(*batch);
    batch->entries.clear();
    batch->text.clear();
    current_ = std::move(batch);
    return;
  }
  std::unique_lock lock(mutex_);
  // A failed thread never lowers unwritten_ again, so without error_ in the condition a full queue
  // would wait for ever.
  recycled_.wait(lock, [this] { return unwritten_ < limits_.batches_queued || error_; });
  if (error_) std::rethrow_exception(error_);
  queue_.push_back(std::move(batch));
  ++unwritten_;
  queued_.notify_one();
}

void RecordFormatter::run(const std::stop_token& stop) noexcept {
  for (;;) {
    std::unique_ptr<Batch> batch;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, stop, [this] { return !queue_.empty() || no_more_; });
      // Without a stop request, an empty queue here means no_more_ is set, so everything queued
      // has been written.
      if (stop.stop_requested() || queue_.empty()) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      write(*batch);
    } catch (...) {
      const std::lock_guard lock(mutex_);
      error_ = std::current_exception();
      recycled_.notify_one();
      return;
    }
    batch->entries.clear();
    // A batch that one huge record blew up is not kept for reuse.
    if (batch->text.capacity() > 4 * limits_.batch_bytes) {
      // clear() would keep the capacity; swapping with an empty string releases it. With the
      // default limits that happens above 524288 bytes.
      std::string().swap(batch->text);
    } else {
      batch->text.clear();
    }
    const std::lock_guard lock(mutex_);
    spare_.push_back(std::move(batch));
    --unwritten_;
    recycled_.notify_one();
  }
}

}  // namespace epg::guide
