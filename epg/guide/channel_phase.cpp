#include "epg/guide/channel_phase.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <exception>
#include <unordered_map>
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
  FileProgrammes result;
};

// What the second loop does with a channel, with everything it needs for that.
struct Skip {};  // a channel without a guide: silently skipped
struct Fail {    // the tvgid lookup failed
  std::exception_ptr error;
};
struct Read {  // its programmes come from files[file]
  std::size_t file;
  const std::string* tvgid;
};
using ChannelPlan = std::variant<Skip, Fail, Read>;

// A per-channel guide file is named after the tvgid without its dots; whatever sits at that
// name (a symlink too: reading it then fails the channel) takes precedence over guide.xml.
std::string channel_file(int work_dir_fd, const std::string& tvgid) {
  std::string name;
  for (const char c : tvgid) {
    if (c != '.' && !(c == '/' && name.empty())) name.push_back(c);
  }
  name.append(".xml");
  struct stat info {};
  if (::fstatat(work_dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return name;
  return "guide.xml";
}

// Stores one channel's guide under its two keys, sent together; returns the failure that stops
// it, if any. A key that must not be overwritten in this pass is left out.
std::exception_ptr publish(const ChannelRecord& channel, const std::string& json, Store& store,
                           const ChannelPhaseOptions& options) {
  if (!channel.uid.value) return channel.uid.error;
  const bool empty = json == kEmptyGuide;
  PassKeys* const pass = options.pass_keys;
  std::vector<std::string> keys;
  for (const LookedUp* field : {&channel.uid, &channel.id}) {
    if (!field->value) break;
    std::string key = "guide:" + *field->value;
    if (pass == nullptr || pass->should_write(key, empty)) keys.push_back(std::move(key));
  }
  if (!keys.empty()) {
    const KeysStored result = store.set_each(keys, json, options.expiry_seconds);
    if (pass != nullptr) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (result.stored[i]) pass->remember(keys[i], empty);
      }
    }
    if (result.failure) return result.failure;
  }
  if (!channel.id.value) return channel.id.error;
  return nullptr;
}

// Publishes one channel's guide; returns the failure that stops it, if any.
std::exception_ptr process_channel(const ChannelRecord& channel, const std::string& tvgid,
                                   FileWork& file, Store& store, Host& host,
                                   const ChannelPhaseOptions& options) {
  if (file.result.error) return file.result.error;
  const ChannelProgrammes& programmes = file.result.channels.at(tvgid);
  if (programmes.found > 0) host.log_info("programme found: " + tvgid, programmes.found);
  if (programmes.error) return std::make_exception_ptr(GuideError(*programmes.error));
  std::exception_ptr error = publish(channel, programmes.json, store, options);
  if (!error && options.counts != nullptr) {
    ChannelPhaseCounts& counts = *options.counts;
    ++(programmes.found > 0 ? counts.stored : counts.empty);
    counts.programmes += programmes.found;
  }
  return error;
}

}  // namespace

void run_channel_phase(const std::vector<ChannelRecord>& channels, Store& store, Host& host,
                       const ChannelPhaseOptions& options) {
  std::vector<ChannelPlan> plans;
  plans.reserve(channels.size());
  std::vector<FileWork> files;
  std::unordered_map<std::string, std::size_t> file_index;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const LookedUp& tvgid = channels[i].tvgid;
    if (!tvgid.value) {
      plans.emplace_back(Fail{tvgid.error});
      continue;
    }
    if (tvgid.value->empty()) {
      plans.emplace_back(Skip{});
      continue;
    }
    std::string name = channel_file(options.work_dir_fd, *tvgid.value);
    const auto [where, added] = file_index.try_emplace(name, files.size());
    if (added) {
      std::string path = options.work_dir + name;
      files.push_back(FileWork{std::move(name), std::move(path), {}, {}, {}});
    }
    FileWork& file = files[where->second];
    if (file.uses[*tvgid.value]++ == 0) file.tvgids.push_back(*tvgid.value);
    plans.emplace_back(Read{where->second, &*tvgid.value});
  }

  // One parse per distinct file, however many channels read it.
  // Called before every chunk that a parse reads: progress as well as a chance to stop.
  const std::function<void()> check_interrupt = [&host] {
    service_watchdog::progress();
    host.check_interrupt();
  };
  for (FileWork& file : files) {
    file.result =
        read_programmes_at(options.work_dir_fd, file.name, file.path, file.tvgids, check_interrupt);
  }

  for (std::size_t i = 0; i < channels.size(); ++i) {
    const ChannelRecord& channel = channels[i];
    std::exception_ptr error;
    if (std::holds_alternative<Skip>(plans[i])) continue;
    if (const Fail* fail = std::get_if<Fail>(&plans[i])) error = fail->error;
    if (const Read* read = std::get_if<Read>(&plans[i])) {
      FileWork& file = files[read->file];
      try {
        error = process_channel(channel, *read->tvgid, file, store, host, options);
      } catch (const std::exception&) {
        error = std::current_exception();
      }
      // The last channel of a tvgid releases its guide text.
      if (--file.uses.at(*read->tvgid) == 0) file.result.channels.erase(*read->tvgid);
    }
    if (error) {
      host.print_line(host.failure_text(error));
      host.print_line("fail getting EPG for: " + channel.label);
      if (options.counts != nullptr) {
        ++options.counts->failed;
        options.counts->failed_labels.push_back(channel.label);
      }
    }
    service_watchdog::progress();
  }
}

}  // namespace epg::guide
