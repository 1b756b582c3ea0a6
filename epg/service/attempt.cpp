/*
 * Runs one guide update: the guide is fetched and unpacked into the work directory, then the
 * channel list and the store are obtained, and the channel phase works on all three. figures.stage
 * is set before each step, so after an exception the caller's figures still name the step that
 * failed. may_mend judges that stage together with the exception. The UnpackedGuide keeps the work
 * directory handle and must outlive the channel phase.
 */
#include "epg/service/attempt.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "epg/core/errors.hpp"
#include "epg/core/settings.hpp"
#include "epg/retrieval/guide_fetch.hpp"
#include "epg/retrieval/work_dir.hpp"

namespace epg {

// True when another try could succeed: a timeout in kDownload gives true, a ConfigError there
// false, and anything in kWorkDir false. failure must hold an exception, since rethrowing a null
// pointer is undefined.
bool may_mend(AttemptStage stage, const std::exception_ptr& failure) noexcept {
  switch (stage) {
    case AttemptStage::kChannelList:
    case AttemptStage::kDownload:
      break;
    case AttemptStage::kSource:
    case AttemptStage::kHostSetting:
    case AttemptStage::kWorkDir:
    case AttemptStage::kChannelPhase:
      return false;
  }
  // A configuration error stays until an operator edits the file, whatever step meets it.
  try {
    std::rethrow_exception(failure);
  } catch (const ConfigError&) {
    return false;
  } catch (...) {
    return true;
  }
}

UnpackedGuide download_guide(AttemptPlan& plan, Host& host, AttemptFigures& figures) {
  // Checked once and held open: the download, the unpacking and the channel phase all work
  // through this one handle (the one the download ahead of its turn was given).
  figures.stage = AttemptStage::kWorkDir;
  UnpackedGuide guide;
  // Moving it out leaves the plan without its early download, so a plan serves one call.
  if (plan.started_ahead) {
    guide.started_ahead_ = std::move(plan.started_ahead);
  } else {
    guide.own_ = std::make_unique<retrieval::WorkDir>(plan.work_dir, host);
  }
  const retrieval::WorkDir& work_dir = guide.work_dir();

  figures.stage = AttemptStage::kDownload;
  if (guide.started_ahead_) {
    retrieval::StagedGuide staged = guide.started_ahead_->take(plan.arrived, plan.idle);
    // Assigned only once unpacking has returned; a throw leaves the earlier figure in place.
    figures.bytes = retrieval::unpack_downloaded(plan.url, std::move(staged), work_dir, host);
  } else {
    retrieval::HttpLimits limits;
    limits.deadline = plan.deadline;
    figures.bytes = retrieval::fetch_guide(plan.url, plan.headers, work_dir, host, limits);
  }
  return guide;
}

void store_guides(const UnpackedGuide& guide, const AttemptPlan& plan,
                  const std::vector<guide::ChannelRecord>& records, Store& store, Host& host,
                  AttemptFigures& figures) {
  figures.stage = AttemptStage::kChannelPhase;
  guide::ChannelPhaseOptions options;
  options.work_dir = guide.work_dir().dir();
  options.expiry_seconds = settings::kGuideExpirySeconds;
  options.key_policy = plan.key_policy;
  options.stored = plan.stored;
  options.listed = plan.listed;
  options.channel_ids = plan.channel_ids;
  options.channel_map = plan.channel_map;
  options.programmes_to = plan.programmes_to;
  // Points into the caller's figures, so counts made before an exception are not lost with this
  // frame.
  options.counts = &figures.counts;
  options.mend_programmes = plan.mend_programmes;
  guide::run_channel_phase(records, store, host, options);
}

guide::ChannelMap channel_map_of(const std::map<std::string, config::ChannelMapping>& entries) {
  guide::MappedGuides mapped;
  for (const auto& [tvgid, entry] : entries) {
    mapped.emplace(tvgid, guide::MappedGuide{entry.guide, entry.shift_minutes});
  }
  return guide::ChannelMap(std::move(mapped));
}

void run_attempt(AttemptPlan plan, Host& host,
                 const std::function<std::vector<guide::ChannelRecord>()>& channels,
                 const std::function<Store&()>& store, AttemptFigures& figures) {
  const UnpackedGuide guide = download_guide(plan, host, figures);
  // Asked for only after the download succeeded, so a failed download never calls channels().
  figures.stage = AttemptStage::kChannelList;
  const std::vector<guide::ChannelRecord> records = channels();
  // A throw from store() is thus filed under a stage that may_mend rejects.
  figures.stage = AttemptStage::kHostSetting;
  Store& target = store();
  store_guides(guide, plan, records, target, host, figures);
}

}  // namespace epg
