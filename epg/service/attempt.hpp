// One source's attempt, as a pass and the module's load_epg make it: the work directory, the
// download (or the one started ahead of the source's turn), the unpacking, then the channel phase.
// And the one rule for what another attempt of the same source may mend.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "epg/config/config_files.hpp"
#include "epg/core/host.hpp"
#include "epg/core/store.hpp"
#include "epg/guide/channel_phase.hpp"
#include "epg/guide/listed_channels.hpp"
#include "epg/retrieval/background_download.hpp"
#include "epg/retrieval/http.hpp"
#include "epg/retrieval/work_dir.hpp"

namespace epg {

// How far an attempt got when it failed.
enum class AttemptStage {
  kSource,        // the source is not a URL string
  kHostSetting,   // a setting of the host (the request headers) could not be read
  kChannelList,   // fetching, decoding or reading the channel list
  kWorkDir,       // opening the work directory (refused: a symbolic link, a foreign owner)
  kDownload,      // the download and the unpacking into the work directory
  kChannelPhase,  // the channels' guides: per-channel failures cost channels, not the attempt
};

// Whether another attempt within the hour may mend `failure`, met at `stage`: everything before
// the channel phase (the network, an HTTP status, the channel list, the unpacking, a full disk,
// a file that vanished, a guide compressed once too often) except a configuration error, a source
// that is not a string, a refused work directory and a host setting that cannot be read.
bool may_mend(AttemptStage stage, const std::exception_ptr& failure) noexcept;

// What an attempt needs that is not the host's to give: plain values.
struct AttemptPlan {
  std::string url;
  retrieval::HeaderList headers;
  std::string work_dir;
  // When the download must have ended, on the native clock; none: it takes as long as it takes.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The source's download started ahead of its turn; taken instead of a download (and then the
  // deadline is the one it was started with).
  std::unique_ptr<retrieval::BackgroundDownload> started_ahead;
  // Called in every tick in which body bytes of the download ahead arrived while the attempt
  // waits for it, and in every other tick; either may throw HostAbort (Ctrl-C).
  std::function<void()> arrived = [] {};
  std::function<void()> idle = [] {};
  // What decides where [] may be written and learns what the channel phase wrote; null outside
  // the service: every key is written.
  guide::KeyPolicy* key_policy = nullptr;
  // Given, when set, the outcomes of the channels whose guide the channel phase stored, and the
  // channel ids its guide files carry (ChannelPhaseOptions::stored and channel_ids).
  std::vector<guide::ChannelOutcome>* stored = nullptr;
  std::unordered_set<std::string>* channel_ids = nullptr;
  // The channel records prepared once for the phases of every source of a pass
  // (ChannelPhaseOptions::listed); none: each phase prepares its own.
  std::shared_ptr<const guide::ListedChannels> listed;
  // Where mapped channels are read from (ChannelPhaseOptions::channel_map); null: none is.
  const guide::ChannelMap* channel_map = nullptr;
  // Where the channel phase hands each channel's programmes instead of storing them, when set
  // (ChannelPhaseOptions::programmes_to).
  guide::ProgrammeSink* programmes_to = nullptr;
  // Whether the channel phase mends each channel's programmes before storing them.
  bool mend_programmes = false;
};

// The channel phase's map of epg.yml's `channel_map` entries.
guide::ChannelMap channel_map_of(const std::map<std::string, config::ChannelMapping>& entries);

// What an attempt did, also when it failed part way.
struct AttemptFigures {
  std::uint64_t bytes = 0;  // of the guide, as they came over the network
  guide::ChannelPhaseCounts counts;
  AttemptStage stage = AttemptStage::kWorkDir;  // the stage it reached
};

// A guide downloaded and unpacked in its attempt's work directory, held open until the channel
// phase has read it.
class UnpackedGuide {
 public:
  UnpackedGuide() = default;
  const retrieval::WorkDir& work_dir() const {
    return started_ahead_ ? started_ahead_->work_dir() : *own_;
  }

 private:
  friend UnpackedGuide download_guide(AttemptPlan& plan, Host& host, AttemptFigures& figures);
  std::unique_ptr<retrieval::BackgroundDownload> started_ahead_;  // the download ahead, in whose
                                                                  // directory the guide is
  std::unique_ptr<retrieval::WorkDir> own_;
};

// The first half of an attempt: opens the work directory, downloads or takes plan.started_ahead,
// and unpacks. Throws what the failing step threw, with figures.stage saying which step that was.
UnpackedGuide download_guide(AttemptPlan& plan, Host& host, AttemptFigures& figures);

// The second half: the channel phase over `records` of the unpacked guide, into `store`, with
// plan's key policy and outcomes. figures.stage is kChannelPhase from the start.
void store_guides(const UnpackedGuide& guide, const AttemptPlan& plan,
                  const std::vector<guide::ChannelRecord>& records, Store& store, Host& host,
                  AttemptFigures& figures);

// Runs the attempt: opens the work directory, downloads or takes plan.started_ahead, unpacks, then
// calls `channels` for the channel records and `store` for where their guides go (both may throw:
// the failure is then the channel list's) and runs the channel phase. Throws what the failing step
// threw, unchanged (HostAbort included), with figures.stage saying which step that was.
void run_attempt(AttemptPlan plan, Host& host,
                 const std::function<std::vector<guide::ChannelRecord>()>& channels,
                 const std::function<Store&()>& store, AttemptFigures& figures);

}  // namespace epg
