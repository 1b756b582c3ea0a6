// RecordFormatter: records written on its thread come out as they would one after the other.
#include "epg/guide/record_formatter.hpp"

#include <optional>
#include <string>
#include <string_view>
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

}  // namespace
}  // namespace epg::guide
