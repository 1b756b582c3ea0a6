// The hold: the guides the service stored are held for as long as they are true. The keeper owns
// the ledger of held guides (guide::HeldGuides) and its file, and the rounds that renew the held
// guides' expiry: one of every current guide whenever the loop says a renewal is due (see
// RenewalDue), and at the end of a pass one of the current guides that nothing rewrote, which the
// ledger then keeps or lets go. Only a channel list of records lets a guide go for its channel no
// longer being listed; with none known at all, nothing is let go for want of one. Nothing here
// fails a pass: every failure is one WARNING record (best_effort).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "epg/guide/held_guides.hpp"
#include "epg/service/channel_list.hpp"
#include "epg/service/pass_coverage.hpp"
#include "epg/service/pass_report.hpp"
#include "epg/service/service_host.hpp"

namespace epg {

class HoldKeeper {
 public:
  // The seconds a held guide's expiry is renewed to: that of a write.
  static constexpr long long kExpirySeconds = settings::kGuideExpirySeconds;

  HoldKeeper(ServiceHost& host, std::string work_dir)
      : host_(host), work_dir_(std::move(work_dir)) {}

  // Reads the ledger's file, once, at start, from state_dir (empty: the work directory): a
  // missing one silently, an unusable one ignored with one WARNING record.
  void read_ledger(std::string state_dir);

  // A pass begins at `now`: its ledger starts the pass, and its first failed renewal is told.
  void begin_pass(std::int64_t now) {
    held_.begin_pass(now);
    renewal_failed_ = false;
  }

  // The ledger, as the channel phase's key policy.
  guide::HeldGuides& ledger() noexcept { return held_; }
  const GuidesByKey& guides() const noexcept { return held_.guides(); }

  // Renews the expiry of every guide current at `now` in one round; a key the store no longer
  // has is forgotten. Returns whether the round was made (or there was nothing to renew).
  bool renew_all(std::int64_t now);

  // The end of a pass: the ledger forgets what is no longer current, or no longer listed by
  // `latest` (the latest channel list of records; null: none known, nothing is let go for it);
  // the current guides that nothing rewrote are renewed in one round, each source's share is
  // told in one WARNING record and its report's channels_held; the ledger is written when its
  // text changed. Returns whether some source's report now counts held channels.
  bool end_pass(const ChannelList* latest, PassReport& report,
                const std::vector<PassSource>& sources, std::int64_t now);

 private:
  // Renews keys in one round: the keys found gone, or none when the round failed (one WARNING).
  std::optional<std::unordered_set<std::string>> renew(const std::vector<std::string>& keys);
  void write_ledger();

  ServiceHost& host_;
  std::string work_dir_;
  std::string state_dir_;
  // The guides held for as long as they are true, across passes and restarts.
  guide::HeldGuides held_;
  // The ledger's text as its file last held it (read or written); nothing when unknown.
  std::optional<std::string> ledger_written_;
  // Whether a renewal round of this pass failed (and was told).
  bool renewal_failed_ = false;
};

}  // namespace epg
