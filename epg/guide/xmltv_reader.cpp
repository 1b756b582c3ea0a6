#include "epg/guide/xmltv_reader.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include <expat.h>

#include "epg/core/ascii.hpp"
#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"
#include "epg/guide/json_writer.hpp"
#include "epg/guide/record_formatter.hpp"
#include "epg/guide/timestamp.hpp"
#include "epg/guide/xml_encodings.hpp"

namespace epg::guide {
namespace {

// Big enough to keep expat busy between system calls, small enough that memory stays flat.
constexpr int kChunkSize = 1 << 20;

class ExpatParser {
 public:
  ExpatParser() : parser_(XML_ParserCreateNS(nullptr, '}')) {
    if (parser_ == nullptr) throw std::bad_alloc();
  }
  ~ExpatParser() noexcept { XML_ParserFree(parser_); }
  ExpatParser(const ExpatParser&) = delete;
  ExpatParser& operator=(const ExpatParser&) = delete;
  XML_Parser get() const noexcept { return parser_; }

 private:
  XML_Parser parser_;
};

bool has_non_space(std::string_view text) {
  for (const char c : text) {
    if (!is_space(c)) return true;
  }
  return false;
}

// The children of a programme that make up its record.
enum Field {
  kTitle,
  kSubTitle,
  kSubtitle,
  kDesc,
  kCategory,
  kRatingText,  // the rating's own text, for a rating written without a value child
  kRatingValue,
  kFieldCount
};

struct FieldText {
  bool present = false;   // the element was seen
  bool has_text = false;  // character data came before its first child
  std::string text;

  void reset() {
    present = false;
    has_text = false;
    text.clear();
  }
  // Text of an element that must exist: null when it has none.
  std::optional<std::string_view> text_or_null() const {
    if (!has_text) return std::nullopt;
    return std::string_view(text);
  }
  // Text of an optional element: "" when it is missing.
  std::optional<std::string_view> text_or_empty() const {
    if (!present) return std::string_view();
    return text_or_null();
  }
};

constexpr int kNoField = -1;
constexpr int kRating = -2;

// Classifies a direct child of a programme by its (namespace-resolved) name.
int classify_child(const XML_Char* name) {
  switch (name[0]) {
    case 't':
      return std::strcmp(name, "title") == 0 ? kTitle : kNoField;
    case 's':
      if (std::strcmp(name, "sub-title") == 0) return kSubTitle;
      return std::strcmp(name, "subtitle") == 0 ? kSubtitle : kNoField;
    case 'd':
      return std::strcmp(name, "desc") == 0 ? kDesc : kNoField;
    case 'c':
      return std::strcmp(name, "category") == 0 ? kCategory : kNoField;
    case 'r':
      return std::strcmp(name, "rating") == 0 ? kRating : kNoField;
    default:
      return kNoField;
  }
}

// One streaming pass over a document. Depth 1 is the root, 2 its children (programmes), 3 the
// children of a programme, 4 those of its rating.
class Reader {
 public:
  // With unmade, those tvgids are wanted too, but get their entry in result.channels only at
  // their first programme; the others read result.unreached. So do the ids of also, if set.
  Reader(XML_Parser parser, const std::string& path, FileProgrammes& result,
         std::unordered_set<std::string>* channel_ids, const std::vector<ShiftedRequest>& shifted,
         const std::vector<std::string>* unmade, const WantedIds* also)
      : parser_(parser), path_(path), result_(result), channel_ids_(channel_ids), also_(also) {
    wanted_.reserve(result.channels.size() + (unmade != nullptr ? unmade->size() : 0) +
                    (also != nullptr ? also->size() : 0));
    for (auto& [tvgid, channel] : result.channels) wanted_.emplace(tvgid, &channel);
    if (unmade != nullptr) {
      result.channels.reserve(unmade->size());  // buckets only: no entry is made yet
      for (const std::string& tvgid : *unmade) wanted_.emplace(tvgid, &unmade_);
    }
    for (std::size_t i = 0; i < shifted.size(); ++i) want_shifted(shifted[i], result.shifted[i]);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, on_start, on_end);
    XML_SetSkippedEntityHandler(parser_, on_skipped_entity);
    install_encoding_handler(parser_);
  }

  // Writes the records still queued; the channels' JSON is complete once this returns.
  void finish() { formatter_.finish(); }

  // Why the parser stopped itself, if it did: an undefined entity.
  const std::optional<std::string>& stop_reason() const { return stop_reason_; }
  // An exception raised inside a callback, to be rethrown outside expat.
  const std::exception_ptr& failure() const { return failure_; }

 private:
  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<Reader*>(data);
    try {
      self->start_element(name, attributes);
    } catch (...) {
      self->abort_with_exception();
    }
  }

  static void XMLCALL on_end(void* data, const XML_Char* /*name*/) {
    auto* self = static_cast<Reader*>(data);
    try {
      self->end_element();
    } catch (...) {
      self->abort_with_exception();
    }
  }

  static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<Reader*>(data);
    try {
      if (length > 0) {
        self->capture_->has_text = true;
        self->capture_->text.append(text, static_cast<std::size_t>(length));
      }
    } catch (...) {
      self->abort_with_exception();
    }
  }

  // Without a loaded DTD expat skips references it cannot resolve; treat them as undefined.
  static void XMLCALL on_skipped_entity(void* data, const XML_Char* name, int is_parameter) {
    if (is_parameter != 0) return;  // a parameter entity in the DTD, not content
    auto* self = static_cast<Reader*>(data);
    try {
      self->stop_reason_ = "undefined entity &" + std::string(name) + ";: line " +
                           std::to_string(XML_GetCurrentLineNumber(self->parser_)) + ", column " +
                           std::to_string(XML_GetCurrentColumnNumber(self->parser_));
    } catch (...) {
      self->failure_ = std::current_exception();
    }
    XML_StopParser(self->parser_, XML_FALSE);
  }

  // A shifted request follows the programmes of its guide id, which is wanted for it unshifted
  // too (without a record of its own when nobody asked for that).
  void want_shifted(const ShiftedRequest& request, ChannelProgrammes& target) {
    ChannelProgrammes*& plain = wanted_[request.guide_id];
    if (plain == &unmade_ ||
        (plain == nullptr && also_ != nullptr && also_->wants(request.guide_id))) {
      plain = &made(request.guide_id);
    }
    if (plain == nullptr) {
      unasked_.emplace_back();
      plain = &unasked_.back();
      unasked_ids_.insert(plain);
    }
    shifts_[plain].push_back({std::int64_t{request.shift_minutes} * 60, &target, {}, {}, {}});
  }

  // The entry of a wanted tvgid whose first programme the parse reached.
  ChannelProgrammes& made(std::string_view tvgid) {
    return result_.channels.try_emplace(std::string(tvgid)).first->second;
  }

  void abort_with_exception() {
    if (!failure_) failure_ = std::current_exception();
    XML_StopParser(parser_, XML_FALSE);
  }

  void start_element(const XML_Char* name, const XML_Char** attributes) {
    ++depth_;
    if (depth_ == 2) {
      if (collecting_ && std::strcmp(name, "programme") == 0) start_programme(attributes);
      return;
    }
    if (current_ == nullptr || depth_ < 3) return;
    // An element's text is what comes before its first child.
    if (capture_ != nullptr && depth_ == capture_depth_ + 1) stop_capture();
    if (depth_ == 3) {
      const int field = classify_child(name);
      if (field == kRating) {
        if (!rating_seen_) {
          rating_seen_ = true;
          in_first_rating_ = true;
          start_capture(kRatingText);
        }
      } else if (field != kNoField && !fields_[field].present) {
        start_capture(field);
      }
    } else if (depth_ == 4 && in_first_rating_ && !fields_[kRatingValue].present &&
               std::strcmp(name, "value") == 0) {
      start_capture(kRatingValue);
    }
  }

  void end_element() {
    if (current_ != nullptr) {
      if (capture_ != nullptr && depth_ == capture_depth_) stop_capture();
      if (depth_ == 3) {
        in_first_rating_ = false;
      } else if (depth_ == 2) {
        finish_programme();
      }
    }
    --depth_;
  }

  void start_programme(const XML_Char** attributes) {
    const XML_Char* channel_attr = nullptr;
    const XML_Char* start_attr = nullptr;
    const XML_Char* stop_attr = nullptr;
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
      const XML_Char* key = a[0];
      if (std::strcmp(key, "channel") == 0) {
        channel_attr = a[1];
      } else if (std::strcmp(key, "start") == 0) {
        start_attr = a[1];
      } else if (std::strcmp(key, "stop") == 0) {
        stop_attr = a[1];
      }
    }
    if (channel_attr == nullptr) return stop_collecting();
    auto match = wanted_.find(std::string_view(channel_attr));
    if (match == wanted_.end()) {
      if (also_ == nullptr || !also_->wants(channel_attr)) {
        // The ids of wanted channels are added at the end, from their counts.
        if (channel_ids_ != nullptr || also_ != nullptr) note_channel_id(channel_attr);
        return;
      }
      auto& entry = *result_.channels.try_emplace(std::string(channel_attr)).first;
      match = wanted_.emplace(std::string_view(entry.first), &entry.second).first;
    }
    if (match->second == &unmade_) match->second = &made(match->first);
    if (match->second == nullptr || match->second->error) return;
    ChannelProgrammes& channel = *match->second;
    ++channel.found;
    current_shifts_ = nullptr;
    if (!shifts_.empty()) count_shifted(channel);
    line_ = XML_GetCurrentLineNumber(parser_);
    if (start_attr == nullptr) {
      fail_matched(channel, "programme at line " + std::to_string(line_) + " of " + path_ +
                                " has no start time");
      return;
    }
    std::optional<std::int64_t> end;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> stop;
    try {
      start = end = set_time(start_, start_attr);
      if (stop_attr == nullptr) {
        stop_.clear();
      } else if ((stop = set_time(stop_, stop_attr))) {
        end = stop;
      }
    } catch (const GuideError& e) {
      fail_matched(channel, e.what());
      return;
    }
    times_ = {start, stop};
    if (end && (!channel.guide_end || *end > *channel.guide_end)) channel.guide_end = end;
    if (current_shifts_ != nullptr) shift_times(start, stop, end);
    for (FieldText& field : fields_) field.reset();
    rating_seen_ = false;
    in_first_rating_ = false;
    current_ = &channel;
  }

  // The shifted requests that follow channel reach this programme too.
  void count_shifted(const ChannelProgrammes& channel) {
    const auto found = shifts_.find(&channel);
    if (found == shifts_.end()) return;
    current_shifts_ = &found->second;
    for (Shifted& target : *current_shifts_) {
      if (!target.channel->error) ++target.channel->found;
    }
  }

  // Fails the matching channel and the shifted requests that follow it.
  void fail_matched(ChannelProgrammes& channel, const std::string& message) {
    fail(channel, message);
    if (current_shifts_ == nullptr) return;
    for (Shifted& target : *current_shifts_) {
      if (!target.channel->error) fail(*target.channel, message);
    }
  }

  // Each shifted request's start and stop: the instants moved by its shift, a blank time kept.
  void shift_times(std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
                   std::optional<std::int64_t> end) {
    for (Shifted& target : *current_shifts_) {
      ChannelProgrammes& shifted = *target.channel;
      if (shifted.error) continue;
      if (!shift_time(target.start, start_, start, target.seconds) ||
          !shift_time(target.stop, stop_, stop, target.seconds)) {
        fail(shifted, "programme at line " + std::to_string(line_) + " of " + path_ +
                          " moved outside the years 1 to 9999");
        continue;
      }
      target.times = {moved_by(start, target.seconds), moved_by(stop, target.seconds)};
      if (end) {
        const std::int64_t moved = *end + target.seconds;
        if (!shifted.guide_end || moved > *shifted.guide_end) shifted.guide_end = moved;
      }
    }
  }

  static std::optional<std::int64_t> moved_by(std::optional<std::int64_t> instant,
                                              std::int64_t seconds) {
    if (!instant) return instant;
    return *instant + seconds;
  }

  static bool shift_time(std::string& out, const std::string& text,
                         std::optional<std::int64_t> instant, std::int64_t seconds) {
    if (!instant) {
      out.assign(text);
      return true;
    }
    out.resize(kUtcTimestampSize);
    return put_instant(*instant + seconds, out.data());
  }

  // A programme without a channel attribute: every channel's own reading would stop here.
  void stop_collecting() {
    const std::string message = "programme without a channel attribute at line " +
                                std::to_string(XML_GetCurrentLineNumber(parser_)) + " of " + path_;
    for (auto& [tvgid, channel] : wanted_) {
      if (channel != nullptr && channel != &unmade_ && !channel->error) fail(*channel, message);
    }
    fail(result_.unreached, message);
    for (auto& [plain, targets] : shifts_) {
      for (Shifted& target : targets) {
        if (!target.channel->error) fail(*target.channel, message);
      }
    }
    collecting_ = false;
  }

  // A blank time is kept as it is; anything else must be a valid XMLTV time. Returns the time in
  // seconds since the epoch, or nothing for a blank one.
  std::optional<std::int64_t> set_time(std::string& out, std::string_view value) {
    if (has_non_space(value)) {
      const UtcTime& utc = recent_times_.convert(value);
      out.assign(utc.text.data(), utc.text.size());  // reuses out's room: no allocation
      return utc.seconds;
    }
    out.assign(value);
    return std::nullopt;
  }

  // The first programme of a channel nobody wants: its id joins channel_ids_ (or, without them,
  // a set of its own), and wanted_ learns it as no channel's (the set's element stays where it
  // is), so that its next programmes cost the one lookup every programme costs.
  void note_channel_id(const XML_Char* id) {
    std::unordered_set<std::string>& ids = channel_ids_ != nullptr ? *channel_ids_ : unwanted_;
    const std::string& kept = *ids.emplace(id).first;
    wanted_.emplace(kept, nullptr);
  }

  // Guides list their channels' programmes side by side in time, so most times repeat the one
  // before (the same start on every channel) or the other attribute of the last programme (a
  // stop that is the next start): two remembered conversions spare most of them.
  class RecentTimes {
   public:
    const UtcTime& convert(std::string_view value) {
      for (Entry& entry : entries_) {
        if (entry.valid && entry.value == value) return entry.utc;
      }
      Entry& entry = entries_[next_];
      entry.valid = false;
      entry.utc = utc_time(value);  // throws for an invalid time, which is not kept
      entry.value.assign(value);
      entry.valid = true;
      next_ = 1 - next_;
      return entry.utc;
    }

   private:
    struct Entry {
      bool valid = false;
      std::string value;
      UtcTime utc{};
    };
    Entry entries_[2];
    int next_ = 0;
  };

  void finish_programme() {
    ChannelProgrammes& channel = *current_;
    current_ = nullptr;
    if (capture_ != nullptr) stop_capture();
    ProgrammeRecord record;
    // A missing title is null, as a title without text is: the programme still counts.
    record.title = fields_[kTitle].text_or_null();
    record.subtitle = fields_[kSubTitle].present ? fields_[kSubTitle].text_or_null()
                                                 : fields_[kSubtitle].text_or_empty();
    record.start = start_;
    record.stop = stop_;
    record.desc = fields_[kDesc].text_or_empty();
    record.category = fields_[kCategory].text_or_empty();
    record.rating = rating();
    if (current_shifts_ == nullptr || unasked_ids_.count(&channel) == 0) {
      channel.times.push_back(times_);
      formatter_.add(channel.json, record, &channel.object_ends);
    }
    if (current_shifts_ == nullptr) return;
    for (Shifted& target : *current_shifts_) {
      if (target.channel->error) continue;
      record.start = target.start;
      record.stop = target.stop;
      target.channel->times.push_back(target.times);
      formatter_.add(target.channel->json, record, &target.channel->object_ends);
    }
  }

  // The first rating's first value child; some producers write the rating as the element's own
  // text instead, which is then taken without its surrounding white space.
  std::optional<std::string_view> rating() const {
    if (!rating_seen_) return std::string_view();
    if (fields_[kRatingValue].present) return fields_[kRatingValue].text_or_null();
    return trimmed(fields_[kRatingText].text);
  }

  static std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
  }

  // The channel's JSON belongs to the formatter until the end of the parse, which drops it then.
  static void fail(ChannelProgrammes& channel, std::string message) {
    channel.error = std::move(message);
  }

  void start_capture(int field) {
    capture_ = &fields_[field];
    capture_->present = true;
    capture_depth_ = depth_;
    XML_SetCharacterDataHandler(parser_, on_text);
  }

  void stop_capture() {
    capture_ = nullptr;
    XML_SetCharacterDataHandler(parser_, nullptr);
  }

  XML_Parser parser_;
  const std::string& path_;
  FileProgrammes& result_;
  // The wanted channels; with channel_ids_, also the others seen so far, as null. A wanted
  // channel without an entry yet points at unmade_.
  std::unordered_map<std::string_view, ChannelProgrammes*> wanted_;
  ChannelProgrammes unmade_;
  std::unordered_set<std::string>* channel_ids_;
  const WantedIds* also_;
  std::unordered_set<std::string> unwanted_;  // the unwanted ids seen, without channel_ids_
  // A shifted request: how far its times move, where its programmes go, the current
  // programme's times as moved.
  struct Shifted {
    std::int64_t seconds;
    ChannelProgrammes* channel;
    std::string start;
    std::string stop;
    ChannelProgrammes::Times times;  // start and stop as instants, moved
  };
  // The shifted requests by the channel they follow, and the channels wanted only for them.
  std::unordered_map<const ChannelProgrammes*, std::vector<Shifted>> shifts_;
  std::deque<ChannelProgrammes> unasked_;
  std::unordered_set<const ChannelProgrammes*> unasked_ids_;
  std::vector<Shifted>* current_shifts_ = nullptr;  // of the matching programme being read
  bool collecting_ = true;
  int depth_ = 0;

  // The matching programme being read, if any.
  ChannelProgrammes* current_ = nullptr;
  unsigned long line_ = 0;
  std::string start_;
  std::string stop_;
  ChannelProgrammes::Times times_;
  RecentTimes recent_times_;
  FieldText fields_[kFieldCount];
  bool rating_seen_ = false;
  bool in_first_rating_ = false;
  FieldText* capture_ = nullptr;
  int capture_depth_ = 0;

  std::optional<std::string> stop_reason_;
  std::exception_ptr failure_;
  RecordFormatter formatter_;
};

// Parses an open file into result; the tvgids are already in result.channels, or, with
// unmade, get there at their first programme.
void parse_file(const FileDescriptor& file, const std::string& path, FileProgrammes& result,
                const std::function<void()>& check_interrupt,
                std::unordered_set<std::string>* channel_ids,
                const std::vector<ShiftedRequest>& shifted,
                const std::vector<std::string>* unmade = nullptr,
                const WantedIds* also_wanted = nullptr) {
  const ExpatParser parser;
  Reader reader(parser.get(), path, result, channel_ids, shifted, unmade, also_wanted);
  for (;;) {
    if (check_interrupt) check_interrupt();
    void* buffer = XML_GetBuffer(parser.get(), kChunkSize);
    if (buffer == nullptr) throw std::bad_alloc();
    std::size_t got = 0;
    try {
      got = file.read(buffer, kChunkSize, path);
    } catch (const OsError&) {
      result.error = std::current_exception();
      return;
    }
    const bool last = got == 0;
    if (XML_ParseBuffer(parser.get(), static_cast<int>(got), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (reader.failure()) std::rethrow_exception(reader.failure());
      if (reader.stop_reason()) {
        result.error = std::make_exception_ptr(GuideError(*reader.stop_reason() + " in " + path));
      } else {
        result.error = std::make_exception_ptr(
            GuideError(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + ": line " +
                       std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
                       std::to_string(XML_GetCurrentColumnNumber(parser.get())) + " in " + path));
      }
      return;
    }
    if (last) break;
  }

  reader.finish();
  const auto close = [](ChannelProgrammes& channel) {
    if (channel.error) {
      std::string().swap(channel.json);
      std::vector<ChannelProgrammes::Times>().swap(channel.times);
      std::vector<std::size_t>().swap(channel.object_ends);
    } else {
      channel.json.push_back(']');
    }
  };
  for (auto& [tvgid, channel] : result.channels) close(channel);
  for (ChannelProgrammes& channel : result.shifted) close(channel);
  close(result.unreached);
}

// The wanted channels that the parse reached a programme of join the ids of the others.
void add_found_ids(const FileProgrammes& result, std::unordered_set<std::string>* channel_ids,
                   const std::vector<ShiftedRequest>& shifted) {
  if (channel_ids == nullptr) return;
  for (const auto& [tvgid, channel] : result.channels) {
    if (channel.found > 0) channel_ids->insert(tvgid);
  }
  for (std::size_t i = 0; i < shifted.size(); ++i) {
    if (result.shifted[i].found > 0) channel_ids->insert(shifted[i].guide_id);
  }
}

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: no component of name may be a symlink or
// lead out of dir_fd. Kernels (or sandboxes) without openat2 get openat with O_NOFOLLOW, which
// still refuses a symlink as the last component. Throws OsError.
FileDescriptor open_beneath(int dir_fd, const std::string& name, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
    const int err = errno;
    if (err == EINTR || err == EAGAIN) continue;
    if (err != ENOSYS && err != EPERM) throw_os_error(err, "cannot open " + name, name);
    break;
  }
  return FileDescriptor::open_at(dir_fd, name, flags | O_NOFOLLOW, name);
}

// What the entry is, with its article: "a symlink", "a FIFO".
std::string file_kind(mode_t mode) { return "a " + std::string(epg::file_kind(mode)); }

}  // namespace

FileProgrammes read_programmes(const std::string& path, const std::vector<std::string>& tvgids,
                               const std::function<void()>& check_interrupt,
                               std::unordered_set<std::string>* channel_ids,
                               const std::vector<ShiftedRequest>& shifted) {
  FileProgrammes result;
  for (const std::string& tvgid : tvgids) result.channels.try_emplace(tvgid);
  result.shifted.resize(shifted.size());

  FileDescriptor file;
  try {
    file = FileDescriptor::open(path, O_RDONLY | O_CLOEXEC, path);
  } catch (const OsError&) {
    result.error = std::current_exception();
    return result;
  }
  parse_file(file, path, result, check_interrupt, channel_ids, shifted);
  add_found_ids(result, channel_ids, shifted);
  return result;
}

FileProgrammes read_programmes_at(const DirectoryRef& dir, const std::string& name,
                                  const std::vector<std::string>& tvgids,
                                  const std::function<void()>& check_interrupt,
                                  std::unordered_set<std::string>* channel_ids,
                                  const std::vector<ShiftedRequest>& shifted,
                                  bool entries_when_reached, const WantedIds* also_wanted) {
  const int dir_fd = dir.fd();
  const std::string path = dir.shown(name);
  FileProgrammes result;
  if (!entries_when_reached) {
    for (const std::string& tvgid : tvgids) result.channels.try_emplace(tvgid);
  }
  result.shifted.resize(shifted.size());

  // O_NONBLOCK: a FIFO opens at once (and is then refused) instead of waiting for a writer.
  FileDescriptor file;
  try {
    file = open_beneath(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } catch (const OsError& e) {
    const int err = e.code().value();
    struct stat st {};
    if (err == ELOOP || err == EXDEV) {
      const bool last_is_link =
          ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      result.error = std::make_exception_ptr(
          GuideError(path + (last_is_link ? " is a symlink" : " lies behind a symlink") +
                     "; refusing to read it"));
    } else {
      result.error = std::make_exception_ptr(os_error(err, "cannot open " + path, path));
    }
    return result;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    const int err = errno;
    result.error = std::make_exception_ptr(os_error(err, "cannot stat " + path, path));
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.error = std::make_exception_ptr(GuideError(path + " is " + file_kind(st.st_mode) +
                                                      ", not a regular file; refusing to read it"));
    return result;
  }
  if (st.st_uid != ::geteuid()) {
    result.error =
        std::make_exception_ptr(GuideError(path + " belongs to another user (uid " +
                                           std::to_string(st.st_uid) + "); refusing to read it"));
    return result;
  }
  parse_file(file, path, result, check_interrupt, channel_ids, shifted,
             entries_when_reached ? &tvgids : nullptr, also_wanted);
  add_found_ids(result, channel_ids, shifted);
  return result;
}

}  // namespace epg::guide
