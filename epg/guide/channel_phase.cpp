#include "epg/guide/channel_phase.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "epg/core/errors.hpp"
#include "epg/core/watchdog.hpp"
#include "epg/guide/xmltv_reader.hpp"

namespace epg::guide {
namespace {

constexpr std::string_view kEmptyGuide = "[]";

// One distinct guide file and the channels that read it.
struct FileWork {
  std::string name;  // relative to the work directory
  std::string path;
  std::vector<std::string> tvgids;
  // How many channels still need each tvgid's result, so it can be freed after the last one.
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

// A per-channel guide file is named after the tvgid without its dots; whatever sits at that
// name (a symlink too: reading it then fails the channel) takes precedence over guide.xml.
std::string channel_file(const DirectoryRef& work_dir, const std::string& tvgid) {
  std::string name;
  for (const char c : tvgid) {
    if (c != '.' && !(c == '/' && name.empty())) name.push_back(c);
  }
  name.append(".xml");
  struct stat info {};
  if (::fstatat(work_dir.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return name;
  return "guide.xml";
}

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
      : store_(store),
        host_(host),
        options_(options),
        policy_(options.key_policy != nullptr ? options.key_policy : options.pass_keys) {}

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
      if (policy == nullptr || !outcome.empty_guide || policy->may_write_empty(key)) {
        outcome.keys.push_back(std::move(key));
      } else {
        outcome.kept = true;
      }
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
        remember(outcome, *stored);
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

  void remember(const Outcome& outcome, const KeysStored& stored) {
    if (policy_ == nullptr && options_.outcomes == nullptr) return;
    const KeyWritten what{outcome.empty_guide, outcome.guide_end};
    for (std::size_t i = 0; i < outcome.keys.size() && i < stored.stored.size(); ++i) {
      if (!stored.stored[i]) continue;
      if (policy_ != nullptr) policy_->written(outcome.keys[i], what);
      if (options_.outcomes != nullptr) {
        (*options_.outcomes)[outcome.index].written.push_back(outcome.keys[i]);
      }
    }
  }

  void finish(const Outcome& outcome, const KeysStored* stored) {
    std::exception_ptr error = outcome.error;
    if (stored != nullptr) {
      remember(outcome, *stored);
      if (stored->failure) error = stored->failure;
    }
    ChannelPhaseCounts* const counts = options_.counts;
    if (options_.outcomes != nullptr) describe(outcome, error != nullptr);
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

  // The channel's entry of the outcomes, once it is settled (its written keys are already in).
  void describe(const Outcome& outcome, bool failed) const {
    using Result = ChannelOutcome::Result;
    ChannelOutcome& described = (*options_.outcomes)[outcome.index];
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
  KeyPolicy* const policy_;  // key_policy, else pass_keys, else none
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

// Hands one channel's guide to the window, or its failure.
// The programmes a channel reads, and the key its faults are kept under in its file.
ChannelProgrammes& programmes_of(const Read& read, FileWork& file, std::string& check_key) {
  if (read.shifted == kUnshifted) {
    check_key = *read.guide;
    return file.result.channels.at(*read.guide);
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
  if (last_reader(read, file)) return sink->take(*read.tvgid, programmes);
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
    const ChannelRecord& channel = channels[i];
    ChannelOutcome& outcome = outcomes[i];
    outcome.tvgid = channel.tvgid.value;
    for (const LookedUp* field : {&channel.uid, &channel.id}) {
      if (field->value) outcome.keys.push_back("guide:" + *field->value);
    }
  }
}

// The channel reads guide (shifted by shift minutes) from files[index].
Read read_from(std::vector<FileWork>& files, std::size_t index, const std::string& tvgid,
               const std::string& guide, int shift) {
  FileWork& file = files[index];
  if (shift == 0) {
    if (file.uses[guide]++ == 0) file.tvgids.push_back(guide);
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
  ++file.shifted_uses[at];
  return Read{index, &tvgid, &guide, at};
}

// What to do for each channel, and the distinct files they read (each with the tvgids wanted
// from it and how many channels want each).
std::vector<ChannelPlan> plan_channels(const std::vector<ChannelRecord>& channels,
                                       const ChannelPhaseOptions& options,
                                       std::vector<FileWork>& files) {
  std::vector<ChannelPlan> plans;
  plans.reserve(channels.size());
  std::unordered_map<std::string, std::size_t> file_index;
  for (const ChannelRecord& channel : channels) {
    const LookedUp& tvgid = channel.tvgid;
    if (!tvgid.value) {
      plans.emplace_back(Fail{tvgid.error});
      continue;
    }
    if (tvgid.value->empty()) {
      plans.emplace_back(Skip{});
      continue;
    }
    const MappedGuide* mapped =
        options.channel_map != nullptr ? options.channel_map->find(*tvgid.value) : nullptr;
    const std::string& guide = mapped != nullptr ? mapped->guide : *tvgid.value;
    std::string name = channel_file(options.work_dir, guide);
    const auto [where, added] = file_index.try_emplace(name, files.size());
    if (added) {
      std::string path = options.work_dir.shown(name);
      FileWork work;
      work.name = std::move(name);
      work.path = std::move(path);
      files.push_back(std::move(work));
    }
    plans.emplace_back(read_from(files, where->second, *tvgid.value, guide,
                                 mapped != nullptr ? mapped->shift_minutes : 0));
  }
  return plans;
}

// One parse per distinct file, however many channels read it.
void read_files(std::vector<FileWork>& files, const ChannelPhaseOptions& options, Host& host) {
  // Called before every chunk that a parse reads: progress as well as a chance to stop.
  const std::function<void()> check_interrupt = [&host] {
    service_watchdog::progress();
    host.check_interrupt();
  };
  for (FileWork& file : files) {
    file.result = read_programmes_at(options.work_dir, file.name, file.tvgids, check_interrupt,
                                     options.channel_ids, file.shifted);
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

}  // namespace

void run_channel_phase(const std::vector<ChannelRecord>& channels, Store& store, Host& host,
                       const ChannelPhaseOptions& options) {
  if (options.outcomes != nullptr) start_outcomes(channels, *options.outcomes);
  std::vector<FileWork> files;
  const std::vector<ChannelPlan> plans = plan_channels(channels, options, files);
  read_files(files, options, host);

  StoreWindow window(store, host, options);
  try {
    store_channels(channels, plans, files, window, host, options.mend_programmes,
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
