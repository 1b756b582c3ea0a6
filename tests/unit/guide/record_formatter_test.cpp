// RecordFormatter: records written on its thread come out as they would one after the other.
#include "epg/guide/record_formatter.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "epg/guide/json_writer.hpp"

namespace epg::guide {
namespace {

// Record n of a channel, its texts naming both, some of them absent or to be escaped.
struct Texts {
  std::string title, subtitle, start, stop, desc;
  ProgrammeRecord record(int n) const {
    ProgrammeRecord r;
    r.title = title;
    if (n % 3 != 0) r.subtitle = subtitle;
    r.start = start;
    r.stop = stop;
    if (n % 5 != 1) r.desc = desc;
    r.category = std::string_view();
    if (n % 7 == 0) r.rating = "PG \"12\"";
    return r;
  }
};

Texts texts(int channel, int n) {
  const std::string tag = std::to_string(channel) + "/" + std::to_string(n);
  return {"T\xc3\xa9 " + tag, "S\n" + tag, "2021-05-01 19:00:00", "", std::string(n % 50, 'd')};
}

// The JSON arrays the records make when appended in order, without the formatter.
std::vector<std::string> sequential(int channels, int records) {
  std::vector<std::string> out(channels, "[");
  for (int n = 0; n < records; ++n) {
    for (int c = 0; c < channels; ++c) {
      if (out[c].size() > 1) out[c].append(", ");
      append_programme_json(out[c], texts(c, n).record(n));
    }
  }
  return out;
}

TEST(RecordFormatterTest, WritesEveryChannelInOrderWhateverTheBatches) {
  constexpr int kChannels = 5;
  constexpr int kRecords = 400;
  const std::vector<std::string> expected = sequential(kChannels, kRecords);
  // One record a batch with one batch queued (the parse waits on the thread all the time), a
  // few records a batch, and the default: everything in one batch, written without a thread.
  for (const RecordFormatter::Limits limits :
       {RecordFormatter::Limits{1, 1}, RecordFormatter::Limits{300, 2},
        RecordFormatter::Limits{}}) {
    std::vector<std::string> out(kChannels, "[");
    RecordFormatter formatter(limits);
    for (int n = 0; n < kRecords; ++n) {
      for (int c = 0; c < kChannels; ++c) {
        const Texts t = texts(c, n);  // gone before the record is written
        formatter.add(out[c], t.record(n));
      }
    }
    formatter.finish();
    EXPECT_EQ(out, expected) << limits.batch_bytes;
  }
}

TEST(RecordFormatterTest, StopsWithoutFinishing) {
  // As when the parse is abandoned: the thread ends, unwritten records are dropped, and the
  // strings it wrote to are whole JSON prefixes.
  constexpr int kChannels = 3;
  constexpr int kRecords = 700;
  std::vector<std::string> out(kChannels, "[");
  {
    RecordFormatter formatter(RecordFormatter::Limits{64, 2});
    for (int n = 0; n < kRecords; ++n) {
      for (int c = 0; c < kChannels; ++c) formatter.add(out[c], texts(c, n).record(n));
    }
  }
  const std::vector<std::string> whole = sequential(kChannels, kRecords);
  for (int c = 0; c < kChannels; ++c) {
    EXPECT_LE(out[c].size(), whole[c].size()) << c;
    EXPECT_EQ(whole[c].compare(0, out[c].size(), out[c]), 0) << c;
  }
}

// A writer that holds the formatter's thread in its first record until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  std::atomic<int> written{0};
};
Gate* gate = nullptr;

void held_append(std::string& out, const ProgrammeRecord& record) {
  {
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [] { return gate->open; });
  }
  append_programme_json(out, record);
  ++gate->written;
}

// Waits until the writer holds the thread.
void wait_entered(Gate& g) {
  std::unique_lock lock(g.mutex);
  ASSERT_TRUE(g.changed.wait_for(lock, std::chrono::seconds(10), [&g] { return g.entered; }));
}

void open_gate(Gate& g) {
  const std::lock_guard lock(g.mutex);
  g.open = true;
  g.changed.notify_all();
}

// A record of more than one byte: with batch_bytes 1, every record is a batch of its own.
ProgrammeRecord one_record() {
  ProgrammeRecord record;
  record.title = "title";
  record.start = "2021-05-01 19:00:00";
  return record;
}

class RecordFormatterQueueTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { gate = &gate_; }
  void TearDown() override { gate = nullptr; }
  Gate gate_;
};

TEST_P(RecordFormatterQueueTest, TheParseWaitsOnceTheBoundIsQueued) {
  // While the thread is held in the first batch, the parse hands over `bound` batches in all
  // (that one counts: it is not written yet) and then waits; once the thread goes on, every
  // record is written.
  const std::size_t bound = GetParam();
  std::string out = "[";
  RecordFormatter formatter(RecordFormatter::Limits{1, bound}, &held_append);
  std::atomic<std::size_t> added{0};
  const std::size_t total = bound + 3;
  std::thread parse([&] {
    for (std::size_t i = 0; i < total; ++i) {
      formatter.add(out, one_record());
      ++added;
    }
  });
  wait_entered(gate_);
  // Let every add that can return do so.
  std::size_t seen = 0;
  for (int still = 0; still < 20; ++still) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (added.load() != seen) {
      seen = added.load();
      still = 0;
    }
  }
  EXPECT_EQ(added.load(), bound) << "the one being written and " << bound - 1 << " queued";
  open_gate(gate_);
  parse.join();
  formatter.finish();
  EXPECT_EQ(gate_.written.load(), static_cast<int>(total));
}

INSTANTIATE_TEST_SUITE_P(Bounds, RecordFormatterQueueTest, ::testing::Values(1, 2, 8));

TEST_F(RecordFormatterQueueTest, AnAbandonedParseDropsWhatIsQueued) {
  // The formatter goes without finish() (Ctrl-C, a failed parse) while its thread is in the first
  // batch and seven more wait: that one is finished, the seven are dropped.
  std::string out = "[";
  std::atomic<bool> destroying{false};
  {
    RecordFormatter formatter(RecordFormatter::Limits{1, 8}, &held_append);
    formatter.add(out, one_record());
    wait_entered(gate_);
    for (int i = 0; i < 7; ++i) formatter.add(out, one_record());
    // The writer is let go once the destructor has asked the thread to stop.
    std::thread release([&] {
      while (!destroying.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      open_gate(gate_);
    });
    release.detach();
    destroying = true;
  }
  EXPECT_EQ(gate_.written.load(), 1);
  std::string one = "[";
  append_programme_json(one, one_record());
  EXPECT_EQ(out, one);
}

}  // namespace
}  // namespace epg::guide
