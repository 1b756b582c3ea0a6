// fill_gaps: each listed channel's guide is made of every source of the pass. The channel phase
// of each source hands its programmes over (guide::ProgrammeSink) and stores nothing; once the
// first round of the pass has visited every source, each channel's merged guide is written under
// its keys, and again after a retry for the channels it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "epg/core/host.hpp"
#include "epg/core/store.hpp"
#include "epg/guide/channel_phase.hpp"
#include "epg/guide/held_guides.hpp"
#include "epg/guide/source_parts.hpp"

namespace epg {

// What the merged guides of the latest channel list owe to each source, as of the last write.
struct FillFigures {
  std::vector<std::int64_t> filled_seconds;  // per source of the pass: the time it added
  std::size_t channels_filled = 0;           // listed channels with time added by a fill
  std::int64_t guide_seconds = 0;            // programme time of the merged guides in all
};

class FillGaps final : public guide::ProgrammeSink {
 public:
  // A pass begins: nothing is read yet.
  void begin_pass();
  // The source whose channel phase begins, as shown, at now (wall clock, whole seconds).
  void begin_source(std::string source, std::int64_t now);
  void take(const std::string& tvgid, guide::ChannelProgrammes& programmes) override;

  // Whether a channel phase read some channel since the last write.
  bool changed() const noexcept { return !changed_.empty(); }
  // Whether this pass wrote its merged guides yet.
  bool written() const noexcept { return written_; }

  // Writes the merged guide of every channel of records (all), or of those read since the last
  // write, under its keys, with `held` as the key policy and the winning source as each key's
  // source in it. A channel no source read in this pass (every one failed it) is not written;
  // one that every source read without programmes gets [] where `held` allows it. A key the
  // store refused prints its failure lines. Before a write of all, the parts that are no longer
  // current, listed or of a source of the pass are forgotten. HostAbort passes through.
  void write(const std::vector<guide::ChannelRecord>& records,
             const std::vector<std::string>& sources, bool all, Store& store, Host& host,
             guide::HeldGuides& held, std::int64_t now);

  const FillFigures& figures() const noexcept { return figures_; }
  const guide::SourceParts& parts() const noexcept { return parts_; }

 private:
  // The figures of the channels of records, from what each tvgid's latest merge added.
  void count(const std::vector<guide::ChannelRecord>& records, std::size_t sources);

  guide::SourceParts parts_;
  std::string source_;
  std::int64_t now_ = 0;
  std::unordered_set<std::string> read_;     // tvgids some source read in this pass
  std::unordered_set<std::string> changed_;  // tvgids read since the last write
  // Per tvgid, the latest merge's time per source and its whole programme time.
  struct Merged {
    std::vector<std::int64_t> filled_seconds;
    std::int64_t guide_seconds = 0;
  };
  std::unordered_map<std::string, Merged> merged_;
  FillFigures figures_;
  bool written_ = false;
};

}  // namespace epg
