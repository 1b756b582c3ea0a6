#include "epg/service/attempt.hpp"

#include <optional>
#include <utility>

#include "epg/core/errors.hpp"
#include "epg/core/settings.hpp"
#include "epg/retrieval/guide_fetch.hpp"
#include "epg/retrieval/work_dir.hpp"

namespace epg {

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

void run_attempt(AttemptPlan plan, Host& host,
                 const std::function<std::vector<guide::ChannelRecord>()>& channels,
                 const std::function<Store&()>& store, AttemptFigures& figures) {
  // Checked once and held open: the download, the unpacking and the channel phase all work
  // through this one handle (the one the download ahead of its turn was given).
  figures.stage = AttemptStage::kWorkDir;
  std::optional<retrieval::WorkDir> own_work_dir;
  const retrieval::WorkDir* work_dir = nullptr;
  if (plan.ahead) {
    work_dir = &plan.ahead->work_dir();
  } else {
    own_work_dir.emplace(plan.work_dir, host);
    work_dir = &*own_work_dir;
  }

  figures.stage = AttemptStage::kDownload;
  if (plan.ahead) {
    retrieval::StagedGuide staged = plan.ahead->take(plan.arrived, plan.idle);
    figures.bytes = retrieval::unpack_downloaded(plan.url, std::move(staged), *work_dir, host);
  } else {
    retrieval::HttpLimits limits;
    limits.deadline = plan.deadline;
    figures.bytes = retrieval::fetch_guide(plan.url, plan.headers, *work_dir, host, limits);
  }

  figures.stage = AttemptStage::kChannelList;
  const std::vector<guide::ChannelRecord> records = channels();
  figures.stage = AttemptStage::kHostSetting;
  Store& target = store();

  figures.stage = AttemptStage::kChannelPhase;
  guide::ChannelPhaseOptions options;
  options.work_dir = work_dir->dir();
  options.expiry_seconds = settings::kGuideExpirySeconds;
  options.pass_keys = plan.pass_keys;
  options.counts = &figures.counts;
  options.outcomes = plan.outcomes;
  options.channel_ids = plan.channel_ids;
  guide::run_channel_phase(records, target, host, options);
}

}  // namespace epg
