#include "epg/guide/channel_phase.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "epg/core/errors.hpp"
#include "epg/core/watchdog.hpp"
#include "epg/guide/listed_channels.hpp"
#include "epg/guide/xmltv_reader.hpp"

namespace epg::guide {
namespace {

constexpr std::string_view kEmptyGuide = "[]";

// One distinct guide file and the channels that read it.
struct FileWork {
  std::string name;  // relative to the work directory
  std::string path;
  std::vector<std::string> tvgids;
  // How many channels of the walk still need each tvgid's result, so it can be freed after the
  // last one.
  std::unordered_map<std::string, std::size_t> uses;
  // The shifted guides read from it, each (guide id, shift) once, and their channels' counts.
  std::vector<ShiftedRequest> shifted;
  std::vector<std::size_t> shifted_uses;
  FileProgrammes result;
  // Each guide's faults, found (and mended) by its first channel.
  std::unordered_map<std::string, ProgrammeCheck> checks;
  // The listed tvgids whose programmes went to the sink.
  std::unordered_set<std::string> handed;
};

constexpr std::size_t kUnshifted = static_cast<std::size_t>(-1);

// What the second loop does with a channel, with everything it needs for that.
struct Skip {};  // a channel without a guide: silently skipped
struct Fail {    // the tvgid lookup failed
  std::exception_ptr error;
};
struct Read {  // its programmes come from files[file]
  std::size_t file;
  const std::string* tvgid;  // the listed channel's
  const std::string* guide;  // the id read: its tvgid unless mapped
  std::size_t shifted;       // of files[file].shifted, or kUnshifted
};
using ChannelPlan = std::variant<Skip, Fail, Read>;

// The per-channel guide files, known from one listing of the work directory per phase. A
// per-channel file is named after the tvgid without its dots; whatever sits at that name (a
// symlink too: reading it then fails the channel) takes precedence over guide.xml.
class ChannelFiles {
 public:
  explicit ChannelFiles(const DirectoryRef& work_dir) : work_dir_(work_dir) {
    try {
      for (std::string& name : work_dir.entries(work_dir.path())) {
        if (name.ends_with(".xml") && name != kGuideFile) names_.insert(std::move(name));
      }
      listed_ = true;
    } catch (const OsError&) {
      // Not listed: every name is looked up as a channel needs it.
    }
  }

  std::string file_for(const std::string& tvgid) const {
    if (listed_ && names_.empty()) return std::string(kGuideFile);
    std::string name = own_file_name(tvgid);
    // A name with a slash in it is in a directory of its own, which the listing does not show.
    if (listed_ && name.find('/') == std::string::npos) {
      return names_.count(name) != 0 ? name : std::string(kGuideFile);
    }
    struct stat info {};
    if (::fstatat(work_dir_.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return name;
    return std::string(kGuideFile);
  }

  // Whether the directory was listed; the per-channel files it holds.
  bool listed() const { return listed_; }
  const std::unordered_set<std::string>& names() const { return names_; }

  static constexpr std::string_view kGuideFile = "guide.xml";

 private:
  DirectoryRef work_dir_;
  bool listed_ = false;
  std::unordered_set<std::string> names_;  // ending in ".xml", guide.xml aside
};

// A channel from its records to its failure lines: its writes' replies are read while the
// next channels are worked on, and what each channel's outcome prints comes in channel order.
struct Outcome {
  const ChannelRecord* channel = nullptr;
  std::size_t index = 0;          // of the channel in the list
  std::vector<std::string> keys;  // sent with Store::send_each when `sent`
  bool sent = false;
  bool empty_guide = false;
  bool kept = false;  // the key policy kept [] from a key
  std::optional<std::int64_t> guide_end;
  std::size_t bytes = 0;  // of the value sent
  std::size_t found = 0;
  ProgrammeCheck check;
  // The failure known before any reply; a key the store refused fails the channel first.
  std::exception_ptr error;
};

class StoreWindow {
 public:
  StoreWindow(Store& store, Host& host, const ChannelPhaseOptions& options)
      : store_(store), host_(host), options_(options), policy_(options.key_policy) {}

  // A channel that fails before anything of it is sent.
  void add_failed(const ChannelRecord& channel, std::size_t index, std::exception_ptr error) {
    Outcome outcome;
    outcome.channel = &channel;
    outcome.index = index;
    outcome.error = std::move(error);
    queue_.push_back(std::move(outcome));
    settle_arrived();
  }

  // Sends the channel's guide under its two keys, leaving out a key that the key policy keeps
  // from an empty guide.
  void store(const ChannelRecord& channel, std::size_t index, const ChannelProgrammes& guide,
             const ProgrammeCheck& check) {
    if (!channel.uid.value) return add_failed(channel, index, channel.uid.error);
    const std::string& json = guide.json;
    Outcome outcome;
    outcome.channel = &channel;
    outcome.index = index;
    outcome.found = guide.found;
    outcome.check = check;
    outcome.empty_guide = json == kEmptyGuide;
    if (!outcome.empty_guide) outcome.guide_end = guide.guide_end;
    KeyPolicy* const policy = policy_;
    for (const LookedUp* field : {&channel.uid, &channel.id}) {
      if (!field->value) break;
      std::string key = "guide:" + *field->value;
      if (policy != nullptr && outcome.empty_guide) {
        // Whether an earlier channel's guide now holds the key decides: wait for its reply.
        while (awaited_guides_.count(key) != 0) settle_head(/*wait=*/true);
      }
      const EmptyGuide may = policy == nullptr || !outcome.empty_guide
                                 ? EmptyGuide::kWrite
                                 : policy->empty_guides({&key}).front();
      if (may == EmptyGuide::kWrite) outcome.keys.push_back(std::move(key));
      if (may == EmptyGuide::kKeep) outcome.kept = true;
    }
    if (!channel.id.value) outcome.error = channel.id.error;
    if (!outcome.keys.empty()) {
      while (sent_channels_ > 0 && (sent_channels_ >= options_.store_window_channels ||
                                    sent_bytes_ + json.size() > options_.store_window_bytes)) {
        settle_head(/*wait=*/true);
      }
      store_.send_each(outcome.keys, json, options_.expiry_seconds);
      outcome.sent = true;
      outcome.bytes = json.size();
      ++sent_channels_;
      sent_bytes_ += outcome.bytes;
      if (policy != nullptr && !outcome.empty_guide) {
        for (const std::string& key : outcome.keys) ++awaited_guides_[key];
      }
    }
    queue_.push_back(std::move(outcome));
    settle_arrived();
  }

  // A channel whose programmes went to a ProgrammeSink: settled as if stored, with no key.
  void taken(const ChannelRecord& channel, std::size_t index, const ChannelProgrammes& guide,
             const ProgrammeCheck& check) {
    if (!channel.uid.value) return add_failed(channel, index, channel.uid.error);
    Outcome outcome;
    outcome.channel = &channel;
    outcome.index = index;
    outcome.found = guide.found;
    outcome.check = check;
    outcome.empty_guide = guide.json == kEmptyGuide;
    if (!outcome.empty_guide) outcome.guide_end = guide.guide_end;
    if (!channel.id.value) outcome.error = channel.id.error;
    queue_.push_back(std::move(outcome));
    settle_arrived();
  }

  // Finishes the channels whose replies have come, without waiting.
  void settle_arrived() {
    while (!queue_.empty() && settle_head(/*wait=*/false)) {
    }
  }

  // Finishes every channel, waiting for the replies still to come.
  void drain() {
    while (!queue_.empty()) settle_head(/*wait=*/true);
  }

  // After HostAbort: the pass still learns the keys whose replies have already come; the rest
  // is given up unprinted.
  void abandon() noexcept {
    try {
      for (Outcome& outcome : queue_) {
        if (!outcome.sent) continue;
        const std::optional<KeysStored> stored = store_.next_stored(/*wait=*/false);
        if (!stored) break;
        const std::vector<std::string> written = remember(outcome, *stored);
        if (options_.outcomes != nullptr) {
          std::vector<std::string>& kept = (*options_.outcomes)[outcome.index].written;
          kept.insert(kept.end(), written.begin(), written.end());
        }
      }
    } catch (...) {  // NOLINT(bugprone-empty-catch): nothing more can be learned
    }
    queue_.clear();
    store_.discard_unread();
  }

 private:
  // Finishes the oldest channel if its outcome is known (or, with wait, once it is).
  bool settle_head(bool wait) {
    if (!queue_.front().sent) {
      const Outcome outcome = std::move(queue_.front());
      queue_.pop_front();
      finish(outcome, nullptr);
      return true;
    }
    std::optional<KeysStored> stored = store_.next_stored(wait);
    if (!stored) {
      if (!wait) return false;
      stored.emplace();  // a store that lost track of a write: nothing of it counts as stored
      stored->stored.assign(queue_.front().keys.size(), false);
      stored->failure = std::make_exception_ptr(StoreError("no outcome for a write sent"));
    }
    const Outcome outcome = std::move(queue_.front());
    queue_.pop_front();
    --sent_channels_;
    sent_bytes_ -= outcome.bytes;
    if (policy_ != nullptr && !outcome.empty_guide) {
      for (const std::string& key : outcome.keys) {
        const auto awaited = awaited_guides_.find(key);
        if (--awaited->second == 0) awaited_guides_.erase(awaited);
      }
    }
    finish(outcome, &*stored);
    return true;
  }

  // Tells the policy of the keys the store confirmed, and returns them when outcomes are kept.
  std::vector<std::string> remember(const Outcome& outcome, const KeysStored& stored) {
    std::vector<std::string> written;
    const bool described = options_.outcomes != nullptr || options_.stored != nullptr;
    if (policy_ == nullptr && !described) return written;
    const KeyWritten what{outcome.empty_guide, outcome.guide_end};
    for (std::size_t i = 0; i < outcome.keys.size() && i < stored.stored.size(); ++i) {
      if (!stored.stored[i]) continue;
      if (policy_ != nullptr) policy_->written(outcome.keys[i], what);
      if (described) written.push_back(outcome.keys[i]);
    }
    return written;
  }

  void finish(const Outcome& outcome, const KeysStored* stored) {
    std::exception_ptr error = outcome.error;
    std::vector<std::string> written;
    if (stored != nullptr) {
      written = remember(outcome, *stored);
      if (stored->failure) error = stored->failure;
    }
    ChannelPhaseCounts* const counts = options_.counts;
    if (options_.outcomes != nullptr || options_.stored != nullptr) {
      describe(outcome, error != nullptr, std::move(written));
    }
    if (error) {
      host_.print_line(host_.failure_text(error));
      host_.print_line("fail getting EPG for: " + outcome.channel->label);
      if (counts != nullptr) {
        ++counts->failed;
        counts->failed_labels.push_back(outcome.channel->label);
      }
    } else if (counts != nullptr) {
      ++(outcome.found > 0 ? counts->stored : counts->empty);
      counts->programmes += outcome.found;
      add_check(*counts, outcome);
    }
  }

  static void add_check(ChannelPhaseCounts& counts, const Outcome& outcome) {
    counts.programme_faults += outcome.check.faults;
    counts.programme_fixes += outcome.check.fixes;
    if (!counts.fault_example && outcome.check.example) {
      counts.fault_example = outcome.check.example;
      counts.fault_example->tvgid = *outcome.channel->tvgid.value;
    }
  }

  // The channel's entry of the outcomes, once it is settled, with the keys its walk wrote.
  void describe(const Outcome& outcome, bool failed, std::vector<std::string> written) const {
    using Result = ChannelOutcome::Result;
    if (options_.stored != nullptr && !failed && outcome.found > 0) {
      ChannelOutcome& kept = options_.stored->emplace_back();
      kept.result = Result::kStored;
      kept.tvgid = outcome.channel->tvgid.value;
      kept.keys = channel_keys(*outcome.channel);
      kept.written = written;
      kept.programmes = outcome.found;
      kept.guide_end = outcome.guide_end;
    }
    if (options_.outcomes == nullptr) return;
    ChannelOutcome& described = (*options_.outcomes)[outcome.index];
    described.written.insert(described.written.end(), written.begin(), written.end());
    if (failed) {
      described.result = Result::kFailed;
      return;
    }
    if (outcome.found > 0) {
      described.result = Result::kStored;
      described.programmes = outcome.found;
      described.guide_end = outcome.guide_end;
    } else {
      described.result = outcome.kept ? Result::kKept : Result::kEmpty;
    }
  }

  Store& store_;
  Host& host_;
  const ChannelPhaseOptions& options_;
  KeyPolicy* const policy_;  // key_policy, or none
  std::deque<Outcome> queue_;
  std::size_t sent_channels_ = 0;  // of the queue, those whose replies are awaited
  std::size_t sent_bytes_ = 0;
  // Keys sent with a non-empty guide whose replies are awaited (how many such writes).
  std::unordered_map<std::string, std::size_t> awaited_guides_;
};

// The faults of a tvgid's programmes, counted (and, with mend, mended) once for all its channels.
const ProgrammeCheck& check_channel(FileWork& file, const std::string& tvgid,
                                    ChannelProgrammes& programmes, bool mend) {
  const auto [where, added] = file.checks.try_emplace(tvgid);
  if (added) {
    where->second = count_programme_faults(programmes);
    if (mend) where->second.fixes = mend_programmes(programmes, where->second.faults);
  }
  return where->second;
}

// The programmes of guide in a file read: its entry, or what every guide without one reads.
ChannelProgrammes& unshifted_of(FileProgrammes& file, const std::string& guide) {
  const auto entry = file.channels.find(guide);
  return entry != file.channels.end() ? entry->second : file.unreached;
}
const ChannelProgrammes& unshifted_of(const FileProgrammes& file, const std::string& guide) {
  const auto entry = file.channels.find(guide);
  return entry != file.channels.end() ? entry->second : file.unreached;
}

// The programmes a channel reads, and the key its faults are kept under in its file.
ChannelProgrammes& programmes_of(const Read& read, FileWork& file, std::string& check_key) {
  if (read.shifted == kUnshifted) {
    check_key = *read.guide;
    return unshifted_of(file.result, *read.guide);
  }
  check_key = '\n' + std::to_string(read.shifted);  // no tvgid holds a newline
  return file.result.shifted.at(read.shifted);
}

// Whether this channel is the last to read its programmes, which may then be moved from.
bool last_reader(const Read& read, const FileWork& file) {
  return read.shifted == kUnshifted ? file.uses.at(*read.guide) == 1
                                    : file.shifted_uses[read.shifted] == 1;
}

// Hands one channel's guide to the window, or its failure; with a sink, the programmes go to
// it, once per listed tvgid, instead of the store.
void process_channel(const ChannelRecord& channel, std::size_t index, const Read& read,
                     FileWork& file, StoreWindow& window, Host& host, bool mend,
                     ProgrammeSink* sink) {
  if (file.result.error) return window.add_failed(channel, index, file.result.error);
  std::string check_key;
  ChannelProgrammes& programmes = programmes_of(read, file, check_key);
  if (programmes.found > 0) host.log_info("programme found: " + *read.tvgid, programmes.found);
  if (programmes.error) {
    return window.add_failed(channel, index,
                             std::make_exception_ptr(GuideError(*programmes.error)));
  }
  const ProgrammeCheck& check = check_channel(file, check_key, programmes, mend);
  if (sink == nullptr) return window.store(channel, index, programmes, check);
  window.taken(channel, index, programmes, check);
  if (!file.handed.insert(*read.tvgid).second) return;
  // The programmes of the guides without an entry are shared: never moved from.
  if (last_reader(read, file) && &programmes != &file.result.unreached) {
    return sink->take(*read.tvgid, programmes);
  }
  ChannelProgrammes copy = programmes;
  sink->take(*read.tvgid, copy);
}

// Every channel's outcome before anything is done: its tvgid and its keys; the rest comes as
// the channel is settled.
void start_outcomes(const std::vector<ChannelRecord>& channels,
                    std::vector<ChannelOutcome>& outcomes) {
  outcomes.clear();
  outcomes.resize(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    outcomes[i].tvgid = channels[i].tvgid.value;
    outcomes[i].keys = channel_keys(channels[i]);
  }
}

// The channel reads guide (shifted by shift minutes) from files[index]. A guide wanted twice is
// read once all the same.
Read read_from(std::vector<FileWork>& files, std::size_t index, const std::string& tvgid,
               const std::string& guide, int shift) {
  FileWork& file = files[index];
  if (shift == 0) {
    file.tvgids.push_back(guide);
    return Read{index, &tvgid, &guide, kUnshifted};
  }
  std::size_t at = 0;
  while (at < file.shifted.size() &&
         (file.shifted[at].shift_minutes != shift || file.shifted[at].guide_id != guide)) {
    ++at;
  }
  if (at == file.shifted.size()) {
    file.shifted.push_back({guide, shift});
    file.shifted_uses.push_back(0);
  }
  return Read{index, &tvgid, &guide, at};
}

// What each channel does, the distinct files they read (each with the tvgids wanted from it)
// and, while they are left to it, the channels that read guide.xml by their own tvgid.
struct PhasePlan {
  std::vector<ChannelPlan> plans;  // per channel
  std::vector<FileWork> files;
  std::unordered_map<std::string, std::size_t> file_index;  // by name
  // Per channel (or empty): it reads files[shared] by its tvgid and has no plan of its own
  // yet (its plan is Skip); it reads what that file has for its tvgid (see plan_sparse).
  std::vector<std::uint8_t> by_shared;
  std::size_t shared = kUnshifted;  // none

  bool left_to_shared(std::size_t channel) const {
    return !by_shared.empty() && by_shared[channel] != 0;
  }
};

// The index of the file `name` in plan.files, added when new.
std::size_t file_of(PhasePlan& plan, std::string name, const DirectoryRef& work_dir) {
  const auto [where, added] = plan.file_index.try_emplace(name, plan.files.size());
  if (added) {
    FileWork work;
    work.path = work_dir.shown(name);
    work.name = std::move(name);
    plan.files.push_back(std::move(work));
  }
  return where->second;
}

// A plan for every channel of the list, each read from the file named after its guide id.
void plan_each(const std::vector<ChannelRecord>& channels, const ChannelPhaseOptions& options,
               const ChannelFiles& channel_files, PhasePlan& plan) {
  plan.plans.reserve(channels.size());
  for (const ChannelRecord& channel : channels) {
    const LookedUp& tvgid = channel.tvgid;
    if (!tvgid.value) {
      plan.plans.emplace_back(Fail{tvgid.error});
      continue;
    }
    if (tvgid.value->empty()) {
      plan.plans.emplace_back(Skip{});
      continue;
    }
    const MappedGuide* mapped =
        options.channel_map != nullptr ? options.channel_map->find(*tvgid.value) : nullptr;
    const std::string& guide = mapped != nullptr ? mapped->guide : *tvgid.value;
    const std::size_t file = file_of(plan, channel_files.file_for(guide), options.work_dir);
    plan.plans.emplace_back(read_from(plan.files, file, *tvgid.value, guide,
                                      mapped != nullptr ? mapped->shift_minutes : 0));
  }
}

// Plans of their own for the failing, mapped, irregular channels and those with a file of
// their own; every other channel with a tvgid is left to guide.xml, whose parse wants every
// tvgid of the list. Those it carries get a plan once it is read (plan_reached).
void plan_sparse(const std::vector<ChannelRecord>& channels, const ListedChannels& listed,
                 const ChannelPhaseOptions& options, const ChannelFiles& channel_files,
                 PhasePlan& plan) {
  const std::size_t count = channels.size();
  plan.plans.assign(count, Skip{});
  for (const std::uint32_t i : listed.failing()) plan.plans[i] = Fail{channels[i].tvgid.error};
  const auto planned = [&](std::size_t i) { return std::holds_alternative<Read>(plan.plans[i]); };
  const auto plan_read = [&](std::uint32_t i, const std::string& guide, int shift) {
    const std::size_t file = file_of(plan, channel_files.file_for(guide), options.work_dir);
    plan.plans[i] = read_from(plan.files, file, *channels[i].tvgid.value, guide, shift);
  };
  if (const ChannelMap* map = options.channel_map; map != nullptr) {
    for (const MappedGuides* entries : {&map->entries(), &map->automatic()}) {
      for (const auto& [tvgid, entry] : *entries) {
        const MappedGuide& mapped = *map->find(tvgid);  // the operator's entry wins
        for (const std::uint32_t i : listed.with_tvgid(tvgid)) {
          if (!planned(i)) plan_read(i, mapped.guide, mapped.shift_minutes);
        }
      }
    }
  }
  for (const std::string& name : channel_files.names()) {
    for (const std::uint32_t i : listed.with_own_file(name)) {
      if (!planned(i)) plan_read(i, *channels[i].tvgid.value, 0);
    }
  }
  for (const std::uint32_t i : listed.irregular()) {
    if (!planned(i)) plan_read(i, *channels[i].tvgid.value, 0);
  }
  plan.by_shared.assign(count, 0);
  bool any = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (listed.kind(i) != ListedChannels::Kind::kRead || planned(i)) continue;
    plan.by_shared[i] = 1;
    any = true;
  }
  if (any) {
    plan.shared = file_of(plan, std::string(ChannelFiles::kGuideFile), options.work_dir);
  }
}

// A channel left to guide.xml gets a plan of its own: it reads the file's entry for its tvgid.
void plan_shared_reader(const std::vector<ChannelRecord>& channels, std::size_t i,
                        PhasePlan& plan) {
  if (!plan.left_to_shared(i)) return;
  plan.by_shared[i] = 0;
  const std::string& tvgid = *channels[i].tvgid.value;
  plan.plans[i] = read_from(plan.files, plan.shared, tvgid, tvgid, 0);
}

// Once guide.xml is read: the channels left to it that it carries get a plan of their own, and
// all of them when it failed or left its unreached channels with a failure.
void plan_reached(const std::vector<ChannelRecord>& channels, const ListedChannels& listed,
                  PhasePlan& plan) {
  if (plan.shared == kUnshifted) return;
  const FileProgrammes& result = plan.files[plan.shared].result;
  if (result.error || result.unreached.error) {
    for (std::size_t i = 0; i < channels.size(); ++i) plan_shared_reader(channels, i, plan);
    return;
  }
  for (const auto& [tvgid, entry] : result.channels) {
    for (const std::uint32_t i : listed.with_tvgid(tvgid)) plan_shared_reader(channels, i, plan);
  }
}

// One parse per distinct file, however many channels read it.
void read_files(PhasePlan& plan, const ListedChannels* listed, const ChannelPhaseOptions& options,
                Host& host) {
  // Called before every chunk that a parse reads: progress as well as a chance to stop.
  const std::function<void()> check_interrupt = [&host] {
    service_watchdog::progress();
    host.check_interrupt();
  };
  for (std::size_t f = 0; f < plan.files.size(); ++f) {
    FileWork& file = plan.files[f];
    file.result =
        read_programmes_at(options.work_dir, file.name, file.tvgids, check_interrupt,
                           options.channel_ids, file.shifted,
                           /*entries_when_reached=*/true, f == plan.shared ? listed : nullptr);
  }
}

// How many of the channels still to be worked on read each guide (and shifted guide) of each
// file.
void count_uses(const std::vector<ChannelPlan>& plans, std::vector<FileWork>& files) {
  for (const ChannelPlan& plan : plans) {
    const Read* read = std::get_if<Read>(&plan);
    if (read == nullptr) continue;
    FileWork& file = files[read->file];
    if (read->shifted == kUnshifted) {
      ++file.uses[*read->guide];
    } else {
      ++file.shifted_uses[read->shifted];
    }
  }
}

// Hands every channel's guide, or its failure, to the window, in the channels' order.
void store_channels(const std::vector<ChannelRecord>& channels,
                    const std::vector<ChannelPlan>& plans, std::vector<FileWork>& files,
                    StoreWindow& window, Host& host, bool mend, ProgrammeSink* sink) {
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const ChannelRecord& channel = channels[i];
    if (std::holds_alternative<Skip>(plans[i])) continue;
    if (const Fail* fail = std::get_if<Fail>(&plans[i])) {
      window.add_failed(channel, i, fail->error);
    }
    if (const Read* read = std::get_if<Read>(&plans[i])) {
      FileWork& file = files[read->file];
      try {
        process_channel(channel, i, *read, file, window, host, mend, sink);
      } catch (const std::exception&) {
        window.add_failed(channel, i, std::current_exception());
      }
      // The last channel of a guide releases its text.
      if (read->shifted != kUnshifted) {
        if (--file.shifted_uses[read->shifted] == 0 && !file.result.error) {
          std::string().swap(file.result.shifted[read->shifted].json);
        }
      } else if (--file.uses.at(*read->guide) == 0) {
        file.result.channels.erase(*read->guide);
      }
    }
    service_watchdog::progress();
  }
}

// Whether the channel's guide from this phase is [] and nothing but its writes can fail it.
bool carries_nothing(const ChannelRecord& channel, const ChannelPlan& plan,
                     const std::vector<FileWork>& files) {
  const Read* read = std::get_if<Read>(&plan);
  if (read == nullptr || !channel.uid.value || !channel.id.value) return false;
  const FileProgrammes& file = files[read->file].result;
  if (file.error) return false;
  const ChannelProgrammes& programmes = read->shifted == kUnshifted
                                            ? unshifted_of(file, *read->guide)
                                            : file.shifted.at(read->shifted);
  return !programmes.error && programmes.found == 0 && programmes.json == kEmptyGuide;
}

// The channels the guide has no programmes for, settled together under a key policy (see
// run_channel_phase): two keys each, by number (ListedChannels::key_slots), and the policy's
// answer for each key.
struct EmptyChannels {
  std::vector<std::size_t> index;    // of each channel in the list
  std::vector<std::uint32_t> slots;  // slots[2 * i] and slots[2 * i + 1] are channel i's
  std::vector<EmptyGuide> may;
  std::vector<char> stored;  // per key: [] went there in this phase and the store confirmed it
};

// The channels to settle together: those that carry nothing (those left to guide.xml among
// them) and share no key with a channel that may write, which then settle in list order among
// the others.
EmptyChannels empty_channels(const std::vector<ChannelRecord>& channels,
                             const ListedChannels& listed, const PhasePlan& plan) {
  EmptyChannels empty;
  std::vector<std::uint8_t> writes(channels.size(), 0);
  std::vector<std::uint8_t> shares(channels.size(), 0);  // a key with a channel that writes
  for (std::size_t i = 0; i < channels.size(); ++i) {
    // A channel left to guide.xml carries nothing (its plan is Skip).
    if (!std::holds_alternative<Read>(plan.plans[i])) continue;
    if (carries_nothing(channels[i], plan.plans[i], plan.files)) continue;
    writes[i] = 1;
    for (const std::uint32_t slot : listed.key_slots(i)) {
      for (const std::uint32_t other : listed.with_key(slot)) shares[other] = 1;
    }
  }
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const bool candidate =
        plan.left_to_shared(i) || (std::holds_alternative<Read>(plan.plans[i]) && writes[i] == 0);
    if (!candidate || shares[i] != 0) continue;
    const std::span<const std::uint32_t> slots = listed.key_slots(i);
    empty.index.push_back(i);
    empty.slots.insert(empty.slots.end(), slots.begin(), slots.end());
  }
  return empty;
}

// Sends [] once under every key the policy lets it replace, in writes of a few hundred keys
// with a few in flight, and tells the policy of each key the store confirmed.
void send_empty_guides(EmptyChannels& empty, const ListedChannels& listed, Store& store,
                       KeyPolicy& policy, const ChannelPhaseOptions& options) {
  constexpr std::size_t kKeysPerWrite = 512;
  constexpr std::size_t kWritesInFlight = 8;
  std::unordered_map<std::uint32_t, std::size_t> first_of;  // key -> its first position
  std::vector<std::size_t> to_send;                         // positions in empty.slots
  for (std::size_t k = 0; k < empty.slots.size(); ++k) {
    if (empty.may[k] == EmptyGuide::kWrite && first_of.try_emplace(empty.slots[k], k).second) {
      to_send.push_back(k);
    }
  }
  empty.stored.assign(empty.slots.size(), 0);
  std::deque<std::vector<std::size_t>> in_flight;
  const auto receive = [&] {
    const std::vector<std::size_t> sent = std::move(in_flight.front());
    in_flight.pop_front();
    const std::optional<KeysStored> outcome = store.next_stored(/*wait=*/true);
    for (std::size_t j = 0; j < sent.size(); ++j) {
      if (!outcome || j >= outcome->stored.size() || !outcome->stored[j]) continue;
      empty.stored[sent[j]] = 1;
      policy.written(listed.key(empty.slots[sent[j]]), KeyWritten{true, std::nullopt});
    }
    service_watchdog::progress();
  };
  try {
    for (std::size_t from = 0; from < to_send.size(); from += kKeysPerWrite) {
      std::vector<std::size_t> part(to_send.begin() + static_cast<std::ptrdiff_t>(from),
                                    to_send.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                          to_send.size(), from + kKeysPerWrite)));
      std::vector<std::string> keys;
      keys.reserve(part.size());
      for (const std::size_t k : part) keys.push_back(listed.key(empty.slots[k]));
      if (in_flight.size() == kWritesInFlight) receive();
      store.send_each(keys, kEmptyGuide, options.expiry_seconds);
      in_flight.push_back(std::move(part));
    }
    while (!in_flight.empty()) receive();
  } catch (const HostAbort&) {
    store.discard_unread();
    throw;
  }
  // A key sent twice in the channels' keys holds what its first sending did.
  for (std::size_t k = 0; k < empty.slots.size(); ++k) {
    if (empty.may[k] == EmptyGuide::kWrite)
      empty.stored[k] = empty.stored[first_of.at(empty.slots[k])];
  }
}

// Settles the channels the guide has no programmes for, all at once (see run_channel_phase);
// a channel settled here is skipped by the walk, one whose write failed is left to it, and so
// is every channel left to guide.xml that is not settled here.
void settle_empty_channels(const std::vector<ChannelRecord>& channels,
                           const std::shared_ptr<const ListedChannels>& listed, PhasePlan& plan,
                           Store& store, const ChannelPhaseOptions& options) {
  EmptyChannels empty = empty_channels(channels, *listed, plan);
  if (!empty.index.empty()) {
    empty.may = options.key_policy->empty_guides(listed, empty.slots);
    send_empty_guides(empty, *listed, store, *options.key_policy, options);
  }
  for (std::size_t c = 0; c < empty.index.size(); ++c) {
    const std::size_t i = empty.index[c];
    bool failed = false;
    bool kept = false;
    for (std::size_t k = 2 * c; k < 2 * c + 2; ++k) {
      kept = kept || empty.may[k] == EmptyGuide::kKeep;
      if (empty.may[k] != EmptyGuide::kWrite) continue;
      if (!empty.stored[k]) {
        failed = true;
      } else if (options.outcomes != nullptr) {
        (*options.outcomes)[i].written.push_back(listed->key(empty.slots[k]));
      }
    }
    if (failed) continue;  // its writes go again, channel by channel
    plan.plans[i] = Skip{};
    if (!plan.by_shared.empty()) plan.by_shared[i] = 0;
    if (options.counts != nullptr) ++options.counts->empty;
    if (options.outcomes != nullptr) {
      (*options.outcomes)[i].result =
          kept ? ChannelOutcome::Result::kKept : ChannelOutcome::Result::kEmpty;
    }
  }
  if (plan.by_shared.empty()) return;
  for (std::size_t i = 0; i < channels.size(); ++i) plan_shared_reader(channels, i, plan);
}

}  // namespace

std::vector<std::string> channel_keys(const ChannelRecord& channel) {
  std::vector<std::string> keys;
  for (const LookedUp* field : {&channel.uid, &channel.id}) {
    if (field->value) keys.push_back("guide:" + *field->value);
  }
  return keys;
}

std::vector<EmptyGuide> KeyPolicy::empty_guides(const std::vector<const std::string*>& keys) const {
  std::vector<EmptyGuide> answers;
  answers.reserve(keys.size());
  for (const std::string* key : keys) {
    answers.push_back(may_write_empty(*key) ? EmptyGuide::kWrite : EmptyGuide::kKeep);
  }
  return answers;
}

std::vector<EmptyGuide> KeyPolicy::empty_guides(const std::shared_ptr<const ListedChannels>& listed,
                                                const std::vector<std::uint32_t>& slots) const {
  std::vector<const std::string*> keys;
  keys.reserve(slots.size());
  for (const std::uint32_t slot : slots) keys.push_back(&listed->key(slot));
  return empty_guides(keys);
}

void run_channel_phase(const std::vector<ChannelRecord>& channels, Store& store, Host& host,
                       const ChannelPhaseOptions& options) {
  if (options.outcomes != nullptr) start_outcomes(channels, *options.outcomes);
  if (options.stored != nullptr) options.stored->clear();
  // Under a key policy the channels a guide has no programmes for settle together; with a sink
  // nothing is stored here: every channel goes to it through the walk.
  const bool settle = options.key_policy != nullptr && options.programmes_to == nullptr;
  std::shared_ptr<const ListedChannels> listed = options.listed;
  if (settle && (!listed || listed->channel_count() != channels.size())) {
    listed = std::make_shared<const ListedChannels>(channels);
  }
  const ChannelFiles channel_files(options.work_dir);
  PhasePlan plan;
  // Without a listing of the work directory every channel looks for its own file.
  const bool sparse = settle && channel_files.listed();
  if (sparse) {
    plan_sparse(channels, *listed, options, channel_files, plan);
  } else {
    plan_each(channels, options, channel_files, plan);
  }
  read_files(plan, listed.get(), options, host);
  if (sparse) plan_reached(channels, *listed, plan);
  if (settle) settle_empty_channels(channels, listed, plan, store, options);
  count_uses(plan.plans, plan.files);

  StoreWindow window(store, host, options);
  try {
    store_channels(channels, plan.plans, plan.files, window, host, options.mend_programmes,
                   options.programmes_to);
    window.drain();
  } catch (const HostAbort&) {
    window.abandon();
    throw;
  } catch (...) {
    // The channels before the one that ended the phase still print their outcome.
    try {
      window.drain();
    } catch (const HostAbort&) {
      window.abandon();
      throw;
    }
    throw;
  }
}

}  // namespace epg::guide
