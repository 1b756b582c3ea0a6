// One source's attempt within a pass, and the downloads started ahead of their source's turn.
// An attempt prints "<source>: start", fetches the channel list once (a value the hold and the
// coverage read too), takes the download started ahead or downloads at its turn by a deadline
// the loop reckons, unpacks, and runs the channel phase with the ledger of held guides as its key
// policy; a failure prints its line instead of "<source>: finished". The downloads ahead are
// started once the channel list of the source at its turn is in, and each is taken by its own
// source's attempt or dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "epg/retrieval/background_download.hpp"
#include "epg/service/attempt.hpp"
#include "epg/service/channel_list.hpp"
#include "epg/service/hold_keeper.hpp"
#include "epg/service/pass_monitor.hpp"
#include "epg/service/pass_report.hpp"
#include "epg/service/service_host.hpp"

namespace epg {

// The native instant of `deadline` on the host's clock, read now.
std::chrono::steady_clock::time_point native_deadline(ServiceHost& host, double deadline);

// The downloads started ahead of their source's turn, by the source's index in the pass.
class AheadDownloads {
 public:
  struct Started {
    std::unique_ptr<retrieval::BackgroundDownload> download;
    double deadline = 0;  // on the host's clock
  };

  AheadDownloads(ServiceHost& host, std::string work_dir)
      : host_(host), work_dir_(std::move(work_dir)) {}
  ~AheadDownloads() { drop_all(); }
  AheadDownloads(const AheadDownloads&) = delete;
  AheadDownloads& operator=(const AheadDownloads&) = delete;

  // Starts the download of source `index`, to end by `deadline` on the host's clock. Not for a
  // source that is not a URL; a start that fails (headers that cannot be read, a work directory
  // refused, a thread that cannot start) is one WARNING record, and the source's attempt then
  // downloads at its turn and fails there in its own words.
  void start(const PassSource& source, std::size_t index, double deadline);
  // The download started ahead for source `index`, taken; none when there is none.
  std::optional<Started> take(std::size_t index);
  // Stops and forgets the download ahead of source `index`, if its attempt did not take it.
  void drop(std::size_t index) noexcept;
  // Stops and forgets every download ahead: the pass is over.
  void drop_all() noexcept;

 private:
  ServiceHost& host_;
  std::string work_dir_;
  std::map<std::size_t, Started> started_;
};

// What one attempt asks of the loop around it.
struct AttemptTurn {
  const PassSource* source = nullptr;
  std::size_t index = 0;            // of the source in the pass
  SourceGuideSeen* seen = nullptr;  // what the attempt's guide shows, for the monitor
  // Where its download started ahead of its turn is taken from; null: none is (a retry).
  AheadDownloads* downloads_ahead = nullptr;
  // When its own download must end, on the host's clock, reckoned when it starts.
  std::function<double()> download_deadline;
  // Called once the channel list is in: the loop renews the held guides if due, and starts the
  // downloads of the sources after it.
  std::function<void()> list_in = [] {};
};

// What an attempt leaves: its report, whether a retry may mend its failure, and the channel list
// it fetched (null when it failed before it had one).
struct AttemptResult {
  SourceReport report;
  bool mendable = false;
  SharedChannelList channel_list;
};

class SourceAttempt {
 public:
  SourceAttempt(ServiceHost& host, HoldKeeper& hold, std::string work_dir, LoopEvidence* watchdog)
      : host_(host), hold_(hold), work_dir_(std::move(work_dir)), watchdog_(watchdog) {}

  AttemptResult run(AttemptTurn turn);

 private:
  // The plan of the download: the one started ahead, else one at this turn.
  AttemptPlan plan(AttemptTurn& turn, SourceReport& report);
  // The channel list's records, the channel phase and its figures.
  void store(AttemptTurn& turn, AttemptPlan& plan, UnpackedGuide& unpacked, const ChannelList& list,
             Store& store, AttemptFigures& figures);

  ServiceHost& host_;
  HoldKeeper& hold_;
  std::string work_dir_;
  LoopEvidence* watchdog_;
};

}  // namespace epg
